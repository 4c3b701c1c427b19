// The backdrop's ambient picture: the base gradient and the drifting colour fields. They are soft, so
// a small canvas stretched over the page shows them as well as a full-size one, and the drift is slow
// enough to repaint a few times a second instead of every frame.

export interface FieldSpec {
  color: string
  /** centre as fractions of width and height, radius as a fraction of the width */
  x: number
  y: number
  r: number
  alpha: number
  /** drift amplitude in CSS pixels and period in ms */
  dx: number
  dy: number
  period: number
}

export const ambientFields: FieldSpec[] = [
  { color: '67,56,202', x: 0.12, y: 0.05, r: 0.42, alpha: 0.45, dx: 70, dy: 40, period: 52000 },
  { color: '15,118,110', x: 0.9, y: 0.95, r: 0.36, alpha: 0.45, dx: -60, dy: -50, period: 64000 },
  { color: '109,40,217', x: 0.5, y: 0.55, r: 0.26, alpha: 0.25, dx: 50, dy: 30, period: 76000 },
]

export const AMBIENT_SCALE = 0.25
export const AMBIENT_INTERVAL = 200

/** Paints base gradient and fields at time t into a canvas of width × height pixels (already scaled). */
export function paintAmbient(ctx: CanvasRenderingContext2D, width: number, height: number, t: number) {
  const base = ctx.createRadialGradient(width * 0.1, 0, 0, width * 0.1, 0, Math.hypot(width, height) * 0.9)
  base.addColorStop(0, '#0c1330')
  base.addColorStop(0.6, '#070b1d')
  base.addColorStop(1, '#050816')
  ctx.globalAlpha = 1
  ctx.fillStyle = base
  ctx.fillRect(0, 0, width, height)
  for (const field of ambientFields) {
    const offset = drift(field, t, AMBIENT_SCALE)
    const x = field.x * width + offset.x
    const y = field.y * height + offset.y
    const radius = Math.max(4, field.r * width)
    const g = ctx.createRadialGradient(x, y, 0, x, y, radius)
    g.addColorStop(0, `rgba(${field.color},${field.alpha})`)
    g.addColorStop(0.55, `rgba(${field.color},${field.alpha * 0.45})`)
    g.addColorStop(1, `rgba(${field.color},0)`)
    ctx.fillStyle = g
    ctx.fillRect(x - radius, y - radius, radius * 2, radius * 2)
  }
}

/** Scan lines and vignette over the network, drawn once per size. */
export function paintOverlay(width: number, height: number, ratio: number): HTMLCanvasElement {
  const canvas = document.createElement('canvas')
  canvas.width = Math.max(1, width)
  canvas.height = Math.max(1, height)
  const ctx = canvas.getContext('2d') as CanvasRenderingContext2D
  ctx.fillStyle = 'rgba(255,255,255,0.018)'
  const step = Math.max(2, Math.round(3 * ratio))
  const line = Math.max(1, Math.round(ratio))
  for (let y = 0; y < height; y += step) ctx.fillRect(0, y, width, line)
  const v = ctx.createRadialGradient(
    width / 2,
    height / 2,
    Math.min(width, height) * 0.35,
    width / 2,
    height / 2,
    Math.hypot(width, height) / 2,
  )
  v.addColorStop(0, 'rgba(2,6,23,0)')
  v.addColorStop(1, 'rgba(2,6,23,0.75)')
  ctx.fillStyle = v
  ctx.fillRect(0, 0, width, height)
  return canvas
}

/** Draws the sweeping light band (a soft vertical stripe) at time t. */
export function paintSweep(ctx: CanvasRenderingContext2D, width: number, height: number, t: number) {
  const x = sweepPosition(t) * width
  const w = width * 0.4
  const g = ctx.createLinearGradient(x, 0, x + w, 0)
  g.addColorStop(0, 'rgba(125,211,252,0)')
  g.addColorStop(0.5, 'rgba(125,211,252,0.05)')
  g.addColorStop(1, 'rgba(125,211,252,0)')
  ctx.globalAlpha = 1
  ctx.fillStyle = g
  ctx.fillRect(x, 0, w, height)
}

/** Offset of a drifting field at time t (ms): a slow back-and-forth. */
export function drift(field: FieldSpec, t: number, ratio: number): { x: number; y: number } {
  const phase = (1 - Math.cos((2 * Math.PI * t) / field.period)) / 2
  return { x: field.dx * phase * ratio, y: field.dy * phase * ratio }
}

/** Horizontal position (fraction −0.6…1.6 of the width) of the sweeping light band at time t. */
export function sweepPosition(t: number, period = 30000): number {
  return -0.6 + 2.2 * ((t % period) / period)
}
