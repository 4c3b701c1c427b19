import { describe, expect, it } from 'vitest'
import { createSalesPager } from './salesPager'
import type { StatisticsSales } from './types'

function deferred() {
  let resolve!: (v: StatisticsSales) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<StatisticsSales>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}
const answer = (page: number, total = 120): StatisticsSales => ({ rows: [{ orderNo: `p${page}` }], total, page, pageSize: 50 })

describe('sales pager', () => {
  it('drops a page that answers after a later one', async () => {
    const calls: Record<number, ReturnType<typeof deferred>> = {}
    const pager = createSalesPager((page) => (calls[page] = deferred()).promise)
    const first = pager.load(1)
    const second = pager.load(2)
    calls[2].resolve(answer(2))
    await second
    calls[1].resolve(answer(1))
    await first
    expect([pager.state.page, pager.state.rows[0].orderNo, pager.state.loading, pager.pages.value]).toEqual([2, 'p2', false, 3])
  })

  it('drops a late failure and any answer after a reset', async () => {
    const calls: ReturnType<typeof deferred>[] = []
    const errors: unknown[] = []
    const pager = createSalesPager(
      () => {
        calls.push(deferred())
        return calls[calls.length - 1].promise
      },
      (e) => errors.push(e),
    )
    const stale = pager.load(1)
    const fresh = pager.load(1)
    calls[0].reject(new Error('late'))
    await stale
    expect([pager.state.error, pager.state.loading, errors.length]).toEqual([false, true, 0])
    calls[1].reject(new Error('now'))
    await fresh
    expect([pager.state.error, pager.state.loading, errors.length]).toEqual([true, false, 1])

    const late = pager.load(3)
    pager.reset()
    calls[2].resolve(answer(3))
    await late
    expect([pager.state.answered, pager.state.rows, pager.state.loading]).toEqual([false, [], false])
  })

  it.each([
    [0, 1],
    [50, 1],
    [51, 2],
  ])('%i sales make %i pages', async (total, pages) => {
    const pager = createSalesPager(async () => answer(1, total))
    await pager.load(1)
    expect(pager.pages.value).toBe(pages)
  })
})
