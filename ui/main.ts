// Entry module: router with its guard, session bootstrap, identity watch,
// the "auth-expired" listener, then the root component on #app.
import { createApp } from 'vue'
import 'vue-sonner/style.css'
import '@/kit/styles/index.css'
import App from './App.vue'
import { startInterface } from '@/core/bootstrap/startup'

const app = createApp(App)
startInterface(app)
app.mount('#app')
