import { createApp } from 'vue'
import '@/kit/styles/index.css'
import Gallery from './Gallery.vue'

createApp(Gallery).mount('#app')
