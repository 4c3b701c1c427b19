// The chart theme read from the interface's colour tokens, so charts follow light and dark.

/** A colour of a chart spec that names a token; the chart host resolves it to a real colour. */
export function tokenColor(token: string): string {
  return `var(--${token})`
}

const TOKEN_REF = /^var\(--([\w-]+)\)$/

export type ColorResolver = (token: string) => string

/**
 * Reads colour tokens through a hidden element (so tokens defined through other tokens resolve)
 * and normalises each to "rgba(r, g, b, a)" by painting one pixel; a colour the canvas cannot
 * parse keeps its computed text. `done` removes the element.
 */
export function domColorResolver(doc: Document = document): { resolve: ColorResolver; done: () => void } {
  const probe = doc.createElement('span')
  probe.style.display = 'none'
  doc.body.appendChild(probe)
  const canvas = doc.createElement('canvas')
  canvas.width = 1
  canvas.height = 1
  let ctx: CanvasRenderingContext2D | null = null
  try {
    ctx = canvas.getContext('2d', { willReadFrequently: true })
  } catch {
    ctx = null
  }
  const cache = new Map<string, string>()
  const resolve = (token: string) => {
    const known = cache.get(token)
    if (known !== undefined) return known
    probe.style.color = `var(--${token})`
    let text = getComputedStyle(probe).color.trim()
    if (!text || text.includes('var(')) text = getComputedStyle(doc.documentElement).getPropertyValue(`--${token}`).trim()
    const colour = normaliseColor(text, ctx)
    cache.set(token, colour)
    return colour
  }
  return { resolve, done: () => probe.remove() }
}

/** "rgba(r, g, b, a)" of a CSS colour painted on a one-pixel canvas; the text itself when unparsable. */
export function normaliseColor(text: string, ctx: CanvasRenderingContext2D | null): string {
  if (!ctx || !text) return text
  // fillStyle keeps its old value when the new one does not parse: try from two different starts
  ctx.fillStyle = '#000000'
  ctx.fillStyle = text
  const a = ctx.fillStyle
  ctx.fillStyle = '#ffffff'
  ctx.fillStyle = text
  if (a !== ctx.fillStyle) return text
  ctx.clearRect(0, 0, 1, 1)
  ctx.fillRect(0, 0, 1, 1)
  const [r, g, b, alpha] = ctx.getImageData(0, 0, 1, 1).data
  return `rgba(${r}, ${g}, ${b}, ${Number((alpha / 255).toFixed(3))})`
}

export interface ChartTheme {
  darkMode: boolean
  backgroundColor: string
  color: string[]
  textStyle: Record<string, unknown>
  legend: Record<string, unknown>
  tooltip: Record<string, unknown>
  xAxis: Record<string, unknown>
  yAxis: Record<string, unknown>
}

/** The theme of every chart: data colours chart-1..5, surfaces and lines from the theme's tokens. */
export function buildChartTheme(resolve: ColorResolver, dark: boolean, fontFamily = ''): ChartTheme {
  const border = resolve('border')
  const secondary = resolve('muted-foreground')
  const axis = {
    axisLine: { lineStyle: { color: border } },
    axisTick: { lineStyle: { color: border } },
    splitLine: { lineStyle: { color: border } },
    axisLabel: { color: secondary },
  }
  return {
    darkMode: dark,
    backgroundColor: 'transparent',
    color: [1, 2, 3, 4, 5].map((i) => resolve(`chart-${i}`)),
    // the canvas draws text in the page's face, which carries the Chinese glyphs
    textStyle: fontFamily ? { color: resolve('popover-foreground'), fontFamily } : { color: resolve('popover-foreground') },
    legend: {
      backgroundColor: resolve('card'),
      textStyle: { color: secondary },
      pageTextStyle: { color: secondary },
      pageIconColor: secondary,
    },
    tooltip: {
      backgroundColor: resolve('popover'),
      borderColor: border,
      textStyle: { color: resolve('popover-foreground') },
      axisPointer: { lineStyle: { color: secondary }, shadowStyle: { color: resolve('muted') } },
      extraCssText: `box-shadow: none;`,
    },
    xAxis: { ...axis },
    yAxis: { ...axis, markLine: { lineStyle: { color: secondary } } },
  }
}

/** The theme of the current document: dark when the root has the class "dark". */
export function readChartTheme(doc: Document = document): ChartTheme {
  const { resolve, done } = domColorResolver(doc)
  try {
    const font = doc.body ? getComputedStyle(doc.body).fontFamily : ''
    return buildChartTheme(resolve, doc.documentElement.classList.contains('dark'), font)
  } finally {
    done()
  }
}

const isPlain = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

/**
 * The theme under a chart's options: plain objects merge key by key (the chart's own win), an array
 * of objects in the options (several axes) takes the theme's object under each element, other values replace.
 */
export function mergeSpec(base: Record<string, unknown>, over: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...base }
  for (const [key, value] of Object.entries(over)) {
    const under = base[key]
    if (isPlain(under) && isPlain(value)) out[key] = mergeSpec(under, value)
    else if (isPlain(under) && Array.isArray(value)) out[key] = value.map((v) => (isPlain(v) ? mergeSpec(under, v) : v))
    else out[key] = value
  }
  return out
}

/** Replaces colours that name tokens ("var(--stat-sales)") anywhere in a chart's options by resolved ones. */
export function resolveSpecColors<T>(value: T, resolve: ColorResolver): T {
  if (typeof value === 'string') {
    const m = TOKEN_REF.exec(value)
    return (m ? resolve(m[1]) : value) as T
  }
  if (Array.isArray(value)) return value.map((v) => resolveSpecColors(v, resolve)) as T
  if (isPlain(value)) {
    const out: Record<string, unknown> = {}
    for (const [k, v] of Object.entries(value)) out[k] = resolveSpecColors(v, resolve)
    return out as T
  }
  return value
}
