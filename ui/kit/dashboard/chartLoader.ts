// Loads the chart library wrapper on demand. A page that will draw a chart may start the load
// early (beside its data), so that the first render waits for neither.
import type { ChartHandle } from './echarts'

export type { ChartHandle }

let pending: Promise<typeof import('./echarts')> | undefined

export function loadChartLibrary(): Promise<typeof import('./echarts')> {
  pending ??= import('./echarts').catch((e: unknown) => {
    pending = undefined
    throw e
  })
  return pending
}

/** Starts loading the chart library without waiting for it. */
export function preloadCharts(): void {
  void loadChartLibrary().catch(() => {})
}
