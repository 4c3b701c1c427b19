import { describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createAppUpdate, isMajorUpgrade, parseReleaseNotes, type DownloadEvent, type UpdateHost, type UpdateOffer } from './appUpdate'

const offer = (version: string, rid = 1): UpdateOffer => ({ rid, currentVersion: '', version, date: null, body: null, rawJson: {} })

function fakeHost(current: string, offers: Array<UpdateOffer | null>): UpdateHost & { released: number[] } {
  const released: number[] = []
  return {
    released,
    version: async () => current,
    check: async () => offers.shift() ?? null,
    downloadAndInstall: async () => {},
    restart: async () => {},
    release: async (rid) => {
      released.push(rid)
    },
  }
}

describe('update rules', () => {
  it.each([
    ['0.0.1-alpha.1', '1.0.0', true],
    ['1.2.0', '1.3.0', false],
    ['v1.9.9', 'V2.0.0', true],
    ['2.0.0', '1.0.0', false],
    ['1.4.2', '1.4.2', false],
  ])('isMajorUpgrade(%s, %s) = %s', (current, offered, expected) => {
    expect(isMajorUpgrade(current, offered)).toBe(expected)
  })

  it('parses release notes into titled sections of items', () => {
    expect(parseReleaseNotes('## 新功能\n- 批量导入\n支持拖拽排序')).toEqual([{ title: '新功能', items: ['批量导入', '支持拖拽排序'] }])
    expect(parseReleaseNotes('* loose line\n\n### 空\n#### 修复\n-  问题 A ')).toEqual([
      { title: '', items: ['loose line'] },
      { title: '修复', items: ['问题 A'] },
    ])
    expect(parseReleaseNotes(null)).toEqual([])
  })
})

describe('update store', () => {
  it('a required offer opens no toast; an optional one is announced once per version', async () => {
    const required = createAppUpdate({ desktop: true, schedule: false, host: fakeHost('0.0.1-alpha.1', [offer('1.0.0')]) })
    await required.checkLatest()
    await nextTick()
    expect(required.required).toBe(true)
    expect(required.dialogOpen).toBe(false)

    const host = fakeHost('1.2.0', [offer('1.3.0', 1), offer('1.3.0', 2), offer('1.3.1', 3)])
    const store = createAppUpdate({ desktop: true, schedule: false, host })
    await store.checkLatest()
    await nextTick()
    expect(store.required).toBe(false)
    expect(store.dialogOpen).toBe(true)
    store.dialogOpen = false
    await store.checkLatest()
    await nextTick()
    expect(store.dialogOpen).toBe(false)
    expect(host.released).toEqual([1])
    await store.checkLatest()
    await nextTick()
    expect(store.dialogOpen).toBe(true)
  })

  it('does nothing outside the desktop host and records a failed check', async () => {
    const host = fakeHost('1.0.0', [])
    host.check = vi.fn(async () => {
      throw new Error('offline')
    })
    const web = createAppUpdate({ desktop: false, schedule: false, host })
    await web.checkLatest()
    expect(host.check).not.toHaveBeenCalled()
    const desk = createAppUpdate({ desktop: true, schedule: false, host })
    await desk.checkLatest()
    expect(desk.checkFailed).toBe(true)
    expect(desk.checking).toBe(false)
  })

  it('tracks download progress and restarts; without a length only Finished gives 100', async () => {
    const seen: Array<number | null> = []
    let events: DownloadEvent[] = []
    const host = fakeHost('1.0.0', [offer('1.1.0'), offer('1.1.0', 2)])
    host.restart = vi.fn(async () => {})
    const store = createAppUpdate({ desktop: true, schedule: false, host })
    host.downloadAndInstall = async (_rid, onEvent) => {
      for (const e of events) {
        onEvent(e)
        seen.push(store.progress)
      }
    }
    await store.checkLatest()
    events = [
      { event: 'Started', data: { contentLength: 400 } },
      { event: 'Progress', data: { chunkLength: 100 } },
      { event: 'Progress', data: { chunkLength: 300 } },
      { event: 'Finished' },
    ]
    await store.install()
    expect(seen).toEqual([0, 25, 100, 100])
    expect(host.restart).toHaveBeenCalledTimes(1)

    seen.length = 0
    events = [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 10 } }, { event: 'Finished' }]
    await store.install()
    expect(seen).toEqual([0, 0, 100])
    expect(store.totalSize).toBe(0)
  })
})
