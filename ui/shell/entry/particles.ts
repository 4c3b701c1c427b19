// Particle network of the sign-in backdrop (pure state and one frame of drawing).

export interface Particle {
  x: number
  y: number
  vx: number
  vy: number
  r: number
}

export const PARTICLE_AREA = 26000
export const LINK_DISTANCE = 130
/** Velocities are per 60 Hz frame; the picture is redrawn about 6 times a second. */
export const FRAME_MS = 1000 / 60
export const DRAW_INTERVAL = 1000 / 6 - 8
/** Canvas pixels per device pixel. */
export const CANVAS_SCALE = Number((globalThis as { __ORV_BACKDROP_SCALE__?: number }).__ORV_BACKDROP_SCALE__ ?? 1)
/** The canvas layer's 70 % opacity, applied while drawing (a CSS opacity on a redrawn layer is costly). */
export const LAYER_ALPHA = 0.7

export function particleCount(width: number, height: number): number {
  return Math.round((width * height) / PARTICLE_AREA)
}

export function seedParticles(count: number, width: number, height: number, random = Math.random): Particle[] {
  return Array.from({ length: count }, () => ({
    x: random() * width,
    y: random() * height,
    vx: (random() * 2 - 1) * 0.125,
    vy: (random() * 2 - 1) * 0.125,
    r: 0.4 + random() * 1.4,
  }))
}

export function stepParticles(particles: Particle[], width: number, height: number, steps = 1) {
  for (const p of particles) {
    p.x += p.vx * steps
    p.y += p.vy * steps
    if (p.x < 0 || p.x > width) p.vx = -p.vx
    if (p.y < 0 || p.y > height) p.vy = -p.vy
  }
}

export interface FrameColors {
  line: string
  dot: string
}

type Ctx = Pick<
  CanvasRenderingContext2D,
  'clearRect' | 'beginPath' | 'moveTo' | 'lineTo' | 'stroke' | 'arc' | 'fill' | 'globalAlpha' | 'lineWidth' | 'strokeStyle' | 'fillStyle'
>

/** Clears, moves and draws one frame; `ratio` is the device pixel ratio (canvas in device pixels). */
export function drawFrame(
  ctx: Ctx,
  particles: Particle[],
  width: number,
  height: number,
  ratio: number,
  colors: FrameColors,
  clear = true,
  steps = 1,
) {
  if (clear) ctx.clearRect(0, 0, width, height)
  stepParticles(particles, width, height, steps)
  const limit = LINK_DISTANCE * ratio
  ctx.lineWidth = 0.6 * ratio
  ctx.strokeStyle = colors.line
  for (let i = 0; i < particles.length; i++) {
    const a = particles[i]
    for (let j = i + 1; j < particles.length; j++) {
      const b = particles[j]
      const dx = a.x - b.x
      const dy = a.y - b.y
      const distance = Math.sqrt(dx * dx + dy * dy)
      if (distance >= limit) continue
      ctx.globalAlpha = (1 - distance / limit) * 0.18 * LAYER_ALPHA
      ctx.beginPath()
      ctx.moveTo(a.x, a.y)
      ctx.lineTo(b.x, b.y)
      ctx.stroke()
    }
  }
  ctx.globalAlpha = 0.7 * LAYER_ALPHA
  ctx.fillStyle = colors.dot
  for (const p of particles) {
    ctx.beginPath()
    ctx.arc(p.x, p.y, p.r * ratio, 0, Math.PI * 2)
    ctx.fill()
  }
  ctx.globalAlpha = 1
}
