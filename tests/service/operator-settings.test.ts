// The settings rows that apply to every tenant: each row's checks and messages,
// its operation-log row, who may read and write it, and the callback's secret.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, signIn, signInOperator, sqlText, startService, type Client, type Service } from './harness'

let svc: Service
let operator: Client
let viewer: Client

const uid = () => randomBytes(3).toString('hex')
const T0 = "'2026-01-01T00:00:00Z'"
const sql = (text: string) => dbExec(svc, text, { settle: false }).trim()

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  const roleId = `pr-${uid()}`
  sql(
    `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES (${sqlText(roleId)}, ${sqlText(roleId)}, '只读设置', 1, '["platform.settings.view"]', ${T0}, ${T0})`,
  )
  const username = `vw${uid()}`
  const password = `Pw-${uid()}${uid()}`
  const res = await operator.postEncrypted('/saas/users', {
    displayName: '只读',
    role: 'platform_user',
    password,
    tenantId: '',
    roles: [roleId],
    username,
  })
  expect(res.status, res.text).toBe(200)
  viewer = await signIn(svc, username, password)
})

afterAll(async () => {
  await svc?.cleanup()
})

type Case = [unknown, number, string?]

const rows: { path: string; good: Record<string, number>; defaults: Record<string, number>; cases: Case[] }[] = [
  {
    path: '/saas/renovate-settings',
    defaults: { delaySeconds: 15, batchGapMinutes: 0, accountGapSeconds: 0 },
    good: { delaySeconds: 300, batchGapMinutes: 1440, accountGapSeconds: 600 },
    cases: [
      [{ delaySeconds: 0, batchGapMinutes: 0, accountGapSeconds: 0 }, 200],
      [{ delaySeconds: 301, batchGapMinutes: 0, accountGapSeconds: 0 }, 400, '最多 300 秒'],
      [{ delaySeconds: -1, batchGapMinutes: 0, accountGapSeconds: 0 }, 400, '最少 0 秒'],
      [{ delaySeconds: 1.5, batchGapMinutes: 0, accountGapSeconds: 0 }, 400, '请输入整数'],
      [{ delaySeconds: '15', batchGapMinutes: 0, accountGapSeconds: 0 }, 400, '请输入整数'],
      [{ delaySeconds: 15.0, batchGapMinutes: 1441, accountGapSeconds: 0 }, 400, '最多 1440 分钟'],
      [{ delaySeconds: 15, batchGapMinutes: 0, accountGapSeconds: 601 }, 400, '最多 600 秒'],
      [{ delaySeconds: null, batchGapMinutes: 0, accountGapSeconds: 0 }, 400, '请输入下架后等待'],
      [{ delaySeconds: 1, accountGapSeconds: 0 }, 400, '请输入两批翻新间隔'],
      [{ delaySeconds: 1, batchGapMinutes: 0 }, 400, '请输入每个号间隔'],
      [{ delaySeconds: 1, batchGapMinutes: 0, accountGapSeconds: 0, x: 1 }, 400],
    ],
  },
  {
    path: '/saas/session-check-settings',
    defaults: { intervalMinutes: 3 },
    good: { intervalMinutes: 60 },
    cases: [
      [{ intervalMinutes: 1 }, 200],
      [{ intervalMinutes: 0 }, 400, '最少 1 分钟'],
      [{ intervalMinutes: 61 }, 400, '最多 60 分钟'],
      [{ intervalMinutes: true }, 400, '请输入整数'],
      [{}, 400, '请输入巡检间隔'],
    ],
  },
  {
    path: '/saas/sync-settings',
    defaults: { intervalMinutes: 20 },
    good: { intervalMinutes: 1440 },
    cases: [
      [{ intervalMinutes: 1 }, 200],
      [{ intervalMinutes: 0 }, 400, '最少 1 分钟'],
      [{ intervalMinutes: 1441 }, 400, '最多 1440 分钟'],
      [{ intervalMinutes: null }, 400, '请输入同步间隔'],
    ],
  },
]

describe('settings rows', () => {
  it.each(rows)('$path checks every field, stores the record and logs the change', async ({ path, good, defaults, cases }) => {
    expect((await operator.get(path)).body).toEqual(defaults)
    for (const [body, status, message] of cases) {
      const res = await operator.put(path, body)
      expect(res.status, `${JSON.stringify(body)} ${res.text}`).toBe(status)
      if (message) expect(res.body.message).toBe(message)
    }
    const before = Number(sql(`SELECT COUNT(*) FROM operation_logs`))
    const res = await operator.put(path, good)
    expect([res.status, res.body]).toEqual([200, good])
    expect((await operator.get(path)).body).toEqual(good)
    expect((await viewer.get(path)).body).toEqual(good)
    expect(Number(sql(`SELECT COUNT(*) FROM operation_logs`))).toBe(before + 1)
    expect((await viewer.put(path, good)).status).toBe(403)
  })

  it('logs the before and after of the intervals', async () => {
    await operator.put('/saas/sync-settings', { intervalMinutes: 30 })
    await operator.put('/saas/sync-settings', { intervalMinutes: 45 })
    expect(sql(`SELECT COUNT(*) FROM operation_logs WHERE action = '修改同步间隔 30 → 45 分钟'`)).toBe('1')
  })

  it('answers a missing recent-pages limit with its own message', async () => {
    const res = await operator.put('/saas/recent-navigation-settings', {})
    expect([res.status, res.body.message]).toEqual([400, '请输入保留数量'])
  })
})

describe('customer-service callback settings', () => {
  it('makes a secret at the first write, regenerates on request and masks it for readers', async () => {
    expect((await operator.get('/saas/cs-callback')).body).toEqual({ url: '', secret: '' })
    const first = await operator.put('/saas/cs-callback', { url: '' })
    expect(first.status, first.text).toBe(200)
    expect(first.body.secret).toMatch(/^[0-9a-f]{64}$/)
    const withUrl = await operator.put('/saas/cs-callback', { url: ' https://cs.example/hook ' })
    expect(withUrl.body).toEqual({ url: 'https://cs.example/hook', secret: first.body.secret })
    const again = await operator.put('/saas/cs-callback', { url: 'https://cs.example/hook', regenerateSecret: true })
    expect(again.body.url).toBe('https://cs.example/hook')
    expect(again.body.secret).toMatch(/^[0-9a-f]{64}$/)
    expect(again.body.secret).not.toBe(first.body.secret)
    expect((await operator.get('/saas/cs-callback')).body.secret).toBe(again.body.secret)
    expect((await viewer.get('/saas/cs-callback')).body).toEqual({ url: 'https://cs.example/hook', secret: again.body.secret.slice(0, 9) })
    expect((await viewer.put('/saas/cs-callback', { url: '' })).status).toBe(403)
    // The secret is in no log row and not stored in the clear.
    for (const s of [first.body.secret, again.body.secret]) {
      expect(sql(`SELECT COUNT(*) FROM operation_logs WHERE action LIKE ${sqlText(`%${s.slice(0, 16)}%`)}`)).toBe('0')
      expect(sql(`SELECT COUNT(*) FROM settings WHERE value LIKE ${sqlText(`%${s}%`)}`)).toBe('0')
      expect(svc.output()).not.toContain(s)
    }
    expect(sql(`SELECT COUNT(*) FROM operation_logs WHERE action = '修改客服系统回调：地址已变更'`)).toBe('1')
    expect(sql(`SELECT COUNT(*) FROM operation_logs WHERE action = '修改客服系统回调：签名密钥已重新生成'`)).toBe('2')
  })

  it('checks the address', async () => {
    const cases: [unknown, number, string?][] = [
      ['', 200],
      ['http://x', 200],
      ['https://x/y', 200],
      ['ftp://x', 400, '须为 http 或 https 开头的完整网址'],
      ['http://a b', 400, '须为 http 或 https 开头的完整网址'],
      ['HTTP://x', 400, '须为 http 或 https 开头的完整网址'],
      ['http://', 400, '须为 http 或 https 开头的完整网址'],
      [`https://x/${'a'.repeat(491)}`, 400, '最多500字'],
    ]
    for (const [url, status, message] of cases) {
      const res = await operator.put('/saas/cs-callback', { url })
      expect([res.status, res.body?.message], String(url)).toEqual([status, message ?? res.body?.message])
    }
    const flag = await operator.put('/saas/cs-callback', { url: '', regenerateSecret: 'yes' })
    expect([flag.status, flag.body.message]).toEqual([400, 'regenerateSecret 需为布尔值'])
  })
})
