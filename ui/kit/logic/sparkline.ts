// Geometry of the sparkline: points in a box 100 wide and `height` high, a
// monotone cubic path through them, and the index under a pointer.
export interface SparkPoint {
  x: number
  y: number
}

export function sparkPoints(values: number[], height: number): SparkPoint[] {
  const n = values.length
  if (n < 2) return []
  const min = Math.min(...values)
  const max = Math.max(...values)
  return values.map((v, i) => ({
    x: (i * 100) / (n - 1),
    y: max === min ? height / 2 : 3 + (1 - (v - min) / (max - min)) * (height - 6),
  }))
}

/** Tangents of the monotone curve: the end slopes at the ends, 0 at a turn, else the mean. */
export function sparkTangents(points: SparkPoint[]): number[] {
  const n = points.length
  const slopes: number[] = []
  for (let i = 0; i < n - 1; i++) slopes.push((points[i + 1].y - points[i].y) / (points[i + 1].x - points[i].x))
  return points.map((_, i) => {
    if (i === 0) return slopes[0]
    if (i === n - 1) return slopes[n - 2]
    const a = slopes[i - 1]
    const b = slopes[i]
    if (a === 0 || b === 0 || Math.sign(a) !== Math.sign(b)) return 0
    return (a + b) / 2
  })
}

const r = (v: number) => Math.round(v * 1000) / 1000

export function sparkPath(points: SparkPoint[]): string {
  if (points.length < 2) return ''
  const t = sparkTangents(points)
  let d = `M${r(points[0].x)},${r(points[0].y)}`
  for (let i = 0; i < points.length - 1; i++) {
    const p = points[i]
    const q = points[i + 1]
    const w = (q.x - p.x) / 3
    d += ` C${r(p.x + w)},${r(p.y + t[i] * w)} ${r(q.x - w)},${r(q.y - t[i + 1] * w)} ${r(q.x)},${r(q.y)}`
  }
  return d
}

/** The index nearest to the pointer's place across the element. */
export function sparkIndex(pointerX: number, left: number, width: number, n: number): number {
  if (n < 1 || width <= 0) return Math.max(0, n - 1)
  const f = Math.min(1, Math.max(0, (pointerX - left) / width))
  return Math.round(f * (n - 1))
}
