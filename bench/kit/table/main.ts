import { createApp, h, nextTick, ref } from 'vue'
import '@/kit/styles/index.css'
import { DataTable, type TableColumn } from '@/kit'

// 1,000 rows × 20 columns in client mode; measures first render and one re-sort.
const COLS = 20
const ROWS = 1000
const columns: TableColumn[] = Array.from({ length: COLS }, (_, c) => ({ key: `c${c}`, title: `列${c + 1}`, width: 120, sorter: true }))
const data = Array.from({ length: ROWS }, (_, r) => {
  const row: Record<string, unknown> = { id: String(r) }
  for (let c = 0; c < COLS; c++) row[`c${c}`] = c % 3 === 0 ? (r * 7919) % 1000 : c % 3 === 1 ? `文本${(r * 31) % 997}` : `item${(r * 13) % 1000}`
  return row
})

const frame = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)))

async function measure(pagination: boolean, pageSize = 20) {
  const host = document.createElement('div')
  document.body.appendChild(host)
  const sorting = ref<{ id: string; desc: boolean }[]>([])
  const t0 = performance.now()
  const app = createApp({
    render: () =>
      h(DataTable, {
        columns,
        data,
        rowKey: (r: any) => r.id,
        pagination,
        page: { pageIndex: 0, pageSize },
        sorting: sorting.value,
        'onUpdate:sorting': (v: any) => (sorting.value = v),
        class: 'h-[600px]',
      }),
  })
  app.mount(host)
  await nextTick()
  const tScript = performance.now() - t0
  host.getBoundingClientRect()
  const tLayout = performance.now() - t0
  await frame()
  const first = performance.now() - t0
  ;(window as any).phases = [...((window as any).phases ?? []), { pagination, tScript: Math.round(tScript), tLayout: Math.round(tLayout), first: Math.round(first) }]
  const t1 = performance.now()
  ;(host.querySelector('th button') as HTMLButtonElement).click()
  await nextTick()
  host.getBoundingClientRect()
  await frame()
  const resort = performance.now() - t1
  const rows = host.querySelectorAll('tbody tr').length
  app.unmount()
  host.remove()
  return { pagination, pageSize, rows, first: Math.round(first * 10) / 10, resort: Math.round(resort * 10) / 10 }
}

;(window as any).runBench = async () => {
  await measure(true) // warm-up
  const results = []
  for (const [pagination, pageSize] of [[true, 20], [true, 100], [false, 0]] as [boolean, number][]) {
    const runs = []
    for (let i = 0; i < 9; i++) runs.push(await measure(pagination, pageSize || 20))
    const med = (k: 'first' | 'resort') => runs.map((r) => r[k]).sort((a, b) => a - b)[4]
    results.push({ pagination, pageSize, shownRows: runs[0].rows, firstRenderMs: med('first'), resortMs: med('resort') })
  }
  return { results, phases: (window as any).phases }
}
