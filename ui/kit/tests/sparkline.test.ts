import { describe, expect, it } from 'vitest'
import { sparkIndex, sparkPath, sparkPoints, sparkTangents } from '../logic/sparkline'

describe('sparkline geometry', () => {
  it('places points across 100 and within the height, flat at half height for equal values', () => {
    expect(sparkPoints([0, 10, 5], 24)).toEqual([
      { x: 0, y: 21 },
      { x: 50, y: 3 },
      { x: 100, y: 12 },
    ])
    expect(sparkPoints([4, 4], 24)).toEqual([
      { x: 0, y: 12 },
      { x: 100, y: 12 },
    ])
    expect(sparkPoints([1], 24)).toEqual([])
  })

  it('keeps the curve monotone: zero tangents at turns, means on slopes, end slopes at the ends', () => {
    const up = sparkTangents([
      { x: 0, y: 10 },
      { x: 50, y: 5 },
      { x: 100, y: 0 },
    ])
    expect(up).toEqual([-0.1, -0.1, -0.1])
    const turn = sparkTangents([
      { x: 0, y: 10 },
      { x: 50, y: 0 },
      { x: 100, y: 10 },
    ])
    expect(turn).toEqual([-0.2, 0, 0.2])
    expect(
      sparkPath([
        { x: 0, y: 12 },
        { x: 100, y: 12 },
      ]),
    ).toBe('M0,12 C33.333,12 66.667,12 100,12')
  })

  it.each([
    [0, 0],
    [49, 3],
    [100, 6],
    [-20, 0],
    [150, 6],
  ])('pointer at %i of 100 over 7 values picks %i', (x, index) => {
    expect(sparkIndex(x, 0, 100, 7)).toBe(index)
  })
})
