import { describe, expect, it } from 'vitest'
import type { AgentLogEntry } from './api'
import { readableDate } from '@/kit'
import { agentStateText, logRangeText, logSizeText, mergeLogFiles, ndjsonText } from './logs'

const entry = (id: string | number, at: number, message = ''): AgentLogEntry => ({
  id,
  at,
  level: 'info',
  source: 'agent',
  message,
  detail: '',
  code: '',
  deviceName: 'pc-1',
  fields: {},
})

describe('log dialog rules', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5120.0 KB'],
  ])('size %d shows %s', (size, text) => expect(logSizeText(size)).toBe(text))

  it('describes the machine: never seen, online, offline with or without a last time', () => {
    const seen = '2026-12-17T08:00:00.000Z'
    expect(agentStateText(undefined)).toBe(' 尚未有登录机上线 ')
    expect(agentStateText({ online: true, deviceName: 'pc-1', userName: '张三', lastSeenAt: seen })).toBe('pc-1 · 在线 · 张三')
    expect(agentStateText({ online: false, deviceName: 'pc-1', userName: '张三', lastSeenAt: seen })).toBe(
      `pc-1 · 离线 · 上次在线 ${readableDate(seen)}`,
    )
    expect(agentStateText({ online: false, deviceName: 'pc-1', userName: '张三', lastSeenAt: '' })).toBe('pc-1 · 离线')
  })

  it('a file without entries has no time range', () => {
    expect(logRangeText('', '')).toBe('-')
    expect(logRangeText('2026-12-17T01:02:03.000Z', '2026-12-17T01:02:04.000Z')).toContain(' ~ ')
  })

  it('merges files newest first and keeps equal ids of different files apart', () => {
    const merged = mergeLogFiles([
      { file: 'a.ndjson', items: [entry(1, 100), entry(2, 300)] },
      { file: 'b.ndjson', items: [entry(1, 200), entry(2, 400)] },
    ])
    expect(merged.map((m) => `${m.file}:${m.entry.id}@${m.entry.at}`)).toEqual([
      'b.ndjson:2@400',
      'a.ndjson:2@300',
      'b.ndjson:1@200',
      'a.ndjson:1@100',
    ])
  })

  it('writes one object a line without a final line feed', () => {
    const text = ndjsonText([entry(1, 1, 'a\nb'), entry(2, 2), entry(3, 3)])
    const lines = text.split('\n')
    expect(lines).toHaveLength(3)
    expect(text.endsWith('\n')).toBe(false)
    expect(JSON.parse(lines[0]).message).toBe('a\nb')
  })
})
