import { describe, expect, it } from 'vitest'
import { buildTree, collectDescendants, flattenTree, toggleExpandedKey } from './tree'

const recs = [
  { id: 'b', parentId: '', sortOrder: 1 },
  { id: 'a', parentId: '', sortOrder: 1 },
  { id: 'c', parentId: 'a' },
  { id: 'd', parentId: 'a', sortOrder: -1 },
  { id: 'orphan', parentId: 'missing' },
  { id: 'x', parentId: 'y' },
  { id: 'y', parentId: 'x' },
  { id: 'top0' },
]

describe('tree helpers', () => {
  it('flattens depth-first with sortOrder/id order, orphans and cycles at the end', () => {
    expect(flattenTree(recs).map((e) => `${e.node.id}:${e.depth}`)).toEqual([
      'top0:0',
      'a:0',
      'd:1',
      'c:1',
      'b:0',
      'orphan:0',
      'x:0',
      'y:0',
    ])
  })

  it('builds nested nodes from the flat order', () => {
    const t = buildTree(recs)
    expect(t.map((n) => n.node.id)).toEqual(['top0', 'a', 'b', 'orphan', 'x', 'y'])
    expect(t[1].children.map((n) => n.node.id)).toEqual(['d', 'c'])
  })

  it('collects descendants', () => {
    expect([...collectDescendants(recs, 'a')].sort()).toEqual(['a', 'c', 'd'])
    expect([...collectDescendants(recs, 'c')]).toEqual(['c'])
    expect(collectDescendants(recs, undefined).size).toBe(0)
    expect([...collectDescendants(recs, 'x')].sort()).toEqual(['x', 'y'])
  })

  it('closing a key listed twice removes it completely', () => {
    expect(toggleExpandedKey(['a', 'b', 'a'], 'a', false)).toEqual(['b'])
    expect(toggleExpandedKey(['a'], 'a', true)).toEqual(['a'])
  })
})
