import { describe, expect, it } from 'vitest'
import { LAYER_ALPHA, drawFrame, particleCount, seedParticles, stepParticles } from './particles'

describe('backdrop particles', () => {
  it('seeds one particle per 26000 square pixels within the speed and size limits', () => {
    expect(particleCount(1280, 1000)).toBe(49)
    const list = seedParticles(200, 100, 50)
    for (const p of list) {
      expect(Math.abs(p.vx)).toBeLessThanOrEqual(0.125)
      expect(Math.abs(p.vy)).toBeLessThanOrEqual(0.125)
      expect(p.r).toBeGreaterThanOrEqual(0.4)
      expect(p.r).toBeLessThanOrEqual(1.8)
    }
  })

  it('bounces off the edges and catches up on skipped frames', () => {
    const [p] = [{ x: 99.95, y: 10, vx: 0.1, vy: -0.05, r: 1 }]
    stepParticles([p], 100, 50)
    expect(p.vx).toBe(-0.1)
    stepParticles([p], 100, 50, 4)
    expect(p.x).toBeCloseTo(100.05 - 0.4)
    expect(p.y).toBeCloseTo(10 - 0.25)
  })

  it('links only pairs closer than 130 device pixels, fading with distance', () => {
    const alphas: number[] = []
    const ctx = {
      globalAlpha: 1,
      lineWidth: 0,
      strokeStyle: '',
      fillStyle: '',
      clearRect() {},
      beginPath() {},
      moveTo() {},
      lineTo() {},
      arc() {},
      fill() {},
      stroke() {
        alphas.push(this.globalAlpha)
      },
    }
    const still = (x: number, y: number) => ({ x, y, vx: 0, vy: 0, r: 1 })
    // at ratio 2 the link distance is 260: the first pair (100 apart) links, the far one does not
    drawFrame(ctx, [still(0, 0), still(100, 0), still(1000, 0)], 2000, 100, 2, { line: '#fff', dot: '#fff' })
    expect(alphas).toHaveLength(1)
    expect(alphas[0]).toBeCloseTo((1 - 100 / 260) * 0.18 * LAYER_ALPHA)
    expect(ctx.lineWidth).toBeCloseTo(1.2)
  })
})
