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

export function stepParticles(particles: Particle[], width: number, height: number) {
  for (const p of particles) {
    p.x += p.vx
    p.y += p.vy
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
export function drawFrame(ctx: Ctx, particles: Particle[], width: number, height: number, ratio: number, colors: FrameColors) {
  ctx.clearRect(0, 0, width, height)
  stepParticles(particles, width, height)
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
      ctx.globalAlpha = (1 - distance / limit) * 0.18
      ctx.beginPath()
      ctx.moveTo(a.x, a.y)
      ctx.lineTo(b.x, b.y)
      ctx.stroke()
    }
  }
  ctx.globalAlpha = 0.7
  ctx.fillStyle = colors.dot
  for (const p of particles) {
    ctx.beginPath()
    ctx.arc(p.x, p.y, p.r * ratio, 0, Math.PI * 2)
    ctx.fill()
  }
  ctx.globalAlpha = 1
}
