import { createApp, h } from 'vue'

createApp({ render: () => h('div', { 'data-app-root': '' }, 'Orvane号商工作台') }).mount('#app')
