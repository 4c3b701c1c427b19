// The one module that touches the charting library. It is loaded on demand by the chart host,
// registers only what the dashboards draw (bars, lines, grid, tooltip, legend, canvas), and
// hands out charts through a small handle.
import { init, use } from 'echarts/core'
import { BarChart, LineChart } from 'echarts/charts'
import { GridComponent, LegendComponent, TooltipComponent } from 'echarts/components'
import { CanvasRenderer } from 'echarts/renderers'

export interface ChartHandle {
  setOption(spec: Record<string, unknown>, opts?: { notMerge?: boolean }): void
  on(event: 'finished', handler: () => void): void
  resize(): void
  dispose(): void
}

let registered = false

/** A chart in the element, sized to it, drawn on canvas. */
export function createChart(el: HTMLElement): ChartHandle {
  if (!registered) {
    use([BarChart, LineChart, GridComponent, TooltipComponent, LegendComponent, CanvasRenderer])
    registered = true
  }
  return init(el, null, { renderer: 'canvas' }) as unknown as ChartHandle
}
