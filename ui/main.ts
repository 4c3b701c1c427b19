// Entry module: router with its guard, session bootstrap, identity watch,
// the "auth-expired" listener, then the root component on #app.
import { createApp } from 'vue'
import 'vue-sonner/style.css'
import App from './App.vue'
import { startInterface } from '@/core/bootstrap/startup'

import.meta.glob('./kit/styles/index.css', { eager: true })

const app = createApp(App)
startInterface(app)
app.mount('#app')
