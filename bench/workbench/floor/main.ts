// The floor of the workbench's first paint: the same kit pieces (six metric cards, the stock
// summary, the 30-day chart) fed with a recorded dashboard answer as static data, so that the
// page's own cost beyond them (sign-in state, layout, catalogue, service calls) shows in the ratio.
import { createApp } from 'vue'
import '@/kit/styles/index.css'
import FloorView from './FloorView.vue'

createApp(FloorView).mount('#app')
