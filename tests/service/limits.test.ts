// Sign-in and registration limits (kept in the database: shared by instances,
// kept over restarts, exact under concurrency), and the sessions a change of
// one's own credentials ends.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import {
  dbExec,
  registerTenant,
  signIn,
  signInOperator,
  startService,
  testDatabase,
  type Answer,
  type Client,
  type Service,
} from './harness'

const BLANK = '密码不能全为空白字符'
const blankPasswords = [' '.repeat(8), '\t \t \t \t ', '\u3000'.repeat(3), ` ${'\u00a0'.repeat(4)} `]

// Sends every body at once: the tokens are built first, then all requests leave together.
async function burst(c: Client, path: string, bodies: unknown[]): Promise<Answer[]> {
  const tokens = await Promise.all(bodies.map((b) => c.jwe(b)))
  return Promise.all(tokens.map((t) => c.request('POST', path, { body: t, headers: { 'Content-Type': 'application/jose' } })))
}

function statuses(answers: Answer[]): Record<number, number> {
  const out: Record<number, number> = {}
  for (const a of answers) out[a.status] = (out[a.status] ?? 0) + 1
  return out
}

async function timed<T>(fn: () => Promise<T>): Promise<[T, number]> {
  const t0 = performance.now()
  const r = await fn()
  return [r, performance.now() - t0]
}

const login = (username: string, password: string) => ({ username, password, rememberAccount: false, client: 'web' })

describe('sign-in limits', () => {
  let svc: Service
  let other: Service | undefined // a second instance on the same PostgreSQL database
  let otherData = ''
  let operator: Client
  let boss: Awaited<ReturnType<typeof registerTenant>>

  beforeAll(async () => {
    svc = await startService()
    operator = (await signInOperator(svc)).client
    boss = await registerTenant(svc, operator)
    if (testDatabase) {
      otherData = mkdtempSync(join(tmpdir(), 'orv-svc-b-'))
      copyFileSync(join(svc.dataDir, 'data.key'), join(otherData, 'data.key'))
      other = await startService({
        dataDir: otherData,
        database: svc.database,
        adminUsername: svc.adminUsername,
        adminPassword: svc.adminPassword,
      })
    }
  })
  afterAll(async () => {
    await other?.cleanup()
    await svc?.cleanup()
    if (otherData) rmSync(otherData, { recursive: true, force: true })
    if (svc) rmSync(svc.dataDir, { recursive: true, force: true })
  })

  it('counts failures in the database: across instances and over a restart', async () => {
    const name = `emp${randomBytes(3).toString('hex')}`
    const dep = (await boss.client.post('/departments', { name: '前台' })).body
    expect(
      (
        await boss.client.postEncrypted('/employees', {
          name: '赵六',
          departmentId: dep.id,
          username: name,
          password: 'Password-1',
          roles: [],
        })
      ).status,
    ).toBe(200)
    const second = () => other ?? svc
    for (let i = 0; i < 5; i++) expect((await svc.client().login(name, `wrong-${i}`)).status).toBe(401)
    // restart the first instance on the same data
    await svc.stop()
    svc = await startService({
      dataDir: svc.dataDir,
      database: svc.database,
      adminUsername: svc.adminUsername,
      adminPassword: svc.adminPassword,
    })
    for (let i = 5; i < 10; i++) expect((await second().client().login(name, `wrong-${i}`)).status).toBe(401)
    expect((await svc.client().login(name, 'Password-1')).status).toBe(429)
    expect((await second().client().login(name, 'Password-1')).status).toBe(429)
    // when the window has passed, the name signs in again
    dbExec(svc, `UPDATE attempt_counters SET window_ends_at = '2000-01-01T00:00:00.000Z' WHERE key = 'sign-in-name:${name}'`, {
      settle: false,
    })
    // ... and the sweep removes the spent counter
    const counter = () =>
      dbExec(svc, `SELECT count(*) FROM attempt_counters WHERE key = 'sign-in-name:${name}'`, { settle: false }).trim().split('\n')[0]
    expect(counter()).toBe('1')
    await svc.runJobs()
    expect(counter()).toBe('0')
    expect((await second().client().login(name, 'Password-1')).status).toBe(204)
  })

  it('checks at most ten passwords of one name however many attempts run at once', async () => {
    const answers = await burst(
      svc.client(),
      '/auth/login',
      Array.from({ length: 60 }, (_, i) => login(boss.username, `wrong-${i}`)),
    )
    expect(statuses(answers)).toEqual({ 401: 10, 429: 50 })
    const locked = answers.find((a) => a.status === 429)!
    expect(locked.body.message).toBe('登录失败次数过多，请 15 分钟后再试')
    expect(Number(locked.headers.get('retry-after'))).toBeGreaterThan(800)
    // the correct password is refused too while the name is locked
    expect((await svc.client().login(boss.username, boss.password)).status).toBe(429)
  })

  it('slows a busy address down but still accepts a correct password for a name that is not locked', async () => {
    // 32 more failures from this address (52 in all), one per name: no name is locked
    const names = Array.from({ length: 32 }, (_, i) => `nobody${i}x`)
    const answers = await burst(
      svc.client(),
      '/auth/login',
      names.map((n) => login(n, 'wrong-password')),
    )
    expect(statuses(answers)).toEqual({ 401: 32 })
    const [ok, fast] = await timed(() => svc.client().login(svc.adminUsername, svc.adminPassword))
    expect(ok.status).toBe(204)
    expect(fast).toBeLessThan(2000)
    const [failure, slow] = await timed(() => svc.client().login('nobody-else', 'wrong-password'))
    expect(failure.status).toBe(401)
    expect(slow).toBeGreaterThanOrEqual(2500)
  }, 60_000)
})

describe('registration limit', () => {
  let svc: Service
  let operator: Client

  beforeAll(async () => {
    svc = await startService({ args: ['--registration-limit', '10'] })
    operator = (await signInOperator(svc)).client
    const profile = (await operator.get('/saas/platform-profile')).body
    expect((await operator.put('/saas/platform-profile', { ...profile, registrationOpen: true })).status).toBe(200)
  })
  afterAll(async () => {
    await svc?.cleanup()
  })

  it('creates exactly the limit from one address however many run at once; failed ones give their slot back', async () => {
    const anon = svc.client()
    const body = (u: string) => ({
      companyName: `公司${u}`,
      contactName: '张三',
      phone: '13800138000',
      username: u,
      password: 'Password-1',
    })
    // refused registrations do not use the address's quota
    for (const patch of [{ phone: '1' }, { password: 'short' }, { password: ' '.repeat(8) }, { username: svc.adminUsername }]) {
      const res = await anon.postEncrypted('/public/register', { ...body('failing1'), ...patch })
      expect([400, 409]).toContain(res.status)
    }
    const answers = await burst(
      anon,
      '/public/register',
      Array.from({ length: 40 }, (_, i) => body(`burst${i}x`)),
    )
    expect(statuses(answers)).toEqual({ 204: 10, 429: 30 })
    const refused = answers.find((a) => a.status === 429)!
    expect(refused.body.message).toBe('注册过于频繁，请稍后再试')
    expect(Number(refused.headers.get('retry-after'))).toBeGreaterThan(3000)
    const created = dbExec(svc, "SELECT count(*) FROM users WHERE username LIKE 'burst%'", { settle: false })
    expect(created.trim().split('\n')[0]).toBe('10')
    // every 204 is a tenant whose administrator signs in
    const ok = answers.flatMap((a, i) => (a.status === 204 ? [`burst${i}x`] : []))
    for (const u of ok) await signIn(svc, u, 'Password-1')
  })
})

describe('sessions after a change of credentials', () => {
  let svc: Service

  beforeAll(async () => {
    svc = await startService()
  })
  afterAll(async () => {
    await svc?.cleanup()
  })

  it('ends every other session of the user when the initial credentials are changed; the changing one stays', async () => {
    const stale = await signIn(svc)
    const desktop = svc.client()
    expect((await desktop.login(svc.adminUsername, svc.adminPassword, 'desktop')).status).toBe(204)
    const changer = await signIn(svc)
    for (const password of blankPasswords) {
      const res = await changer.postEncrypted('/auth/change-initial-credentials', { username: 'newroot', password })
      expect(res.status, JSON.stringify(password)).toBe(400)
      expect(res.body.message).toBe(BLANK)
    }
    expect((await stale.get('/auth/me')).status).toBe(200)
    expect((await changer.postEncrypted('/auth/change-initial-credentials', { username: 'newroot', password: 'Password-9' })).status).toBe(
      204,
    )
    for (const c of [stale, desktop]) {
      expect((await c.get('/auth/me')).status).toBe(401)
      expect((await c.get('/saas/platform-profile')).status).toBe(401)
    }
    expect((await changer.get('/auth/me')).body.username).toBe('newroot')
    expect((await changer.get('/saas/platform-profile')).status).toBe(200)
  })

  it("keeps ending all of an employee's sessions when an administrator resets the password; blank passwords are refused everywhere", async () => {
    const operator = await signIn(svc, 'newroot', 'Password-9')
    const boss = await registerTenant(svc, operator)
    const dep = (await boss.client.post('/departments', { name: '仓库' })).body
    const username = `emp${randomBytes(3).toString('hex')}`
    const emp = (
      await boss.client.postEncrypted('/employees', { name: '王五', departmentId: dep.id, username, password: 'Password-1', roles: [] })
    ).body
    const sessions = [await signIn(svc, username, 'Password-1'), await signIn(svc, username, 'Password-1')]
    const anon = svc.client()
    for (const password of blankPasswords) {
      const refused = [
        await boss.client.patchEncrypted(`/employees/${emp.id}`, { password }),
        await boss.client.postEncrypted('/employees', {
          name: '空白',
          departmentId: dep.id,
          username: `blank${randomBytes(3).toString('hex')}`,
          password,
          roles: [],
        }),
        await anon.postEncrypted('/public/register', {
          companyName: '空白公司',
          contactName: '张三',
          phone: '13800138000',
          username: 'blankboss',
          password,
        }),
      ]
      for (const res of refused) {
        expect(res.status, JSON.stringify(password)).toBe(400)
        expect(res.body.message).toBe(BLANK)
      }
    }
    for (const c of sessions) expect((await c.get('/auth/me')).status).toBe(200)
    expect((await boss.client.patchEncrypted(`/employees/${emp.id}`, { password: 'Password-2' })).status).toBe(200)
    for (const c of sessions) expect((await c.get('/auth/me')).status).toBe(401)
    await signIn(svc, username, 'Password-2')
  })
})

describe("a later change of one's own password", () => {
  let svc: Service
  let username: string
  let password: string

  beforeAll(async () => {
    svc = await startService()
    ;({ username, password } = await signInOperator(svc))
  })
  afterAll(async () => {
    await svc?.cleanup()
  })

  it('ends every session, the changing one too, after checking the current password under its own limit', async () => {
    const other = await signIn(svc, username, password)
    const changer = await signIn(svc, username, password)
    const refused: Array<[object, string]> = [
      [{ currentPassword: password, newPassword: password }, '新密码不能与当前密码相同'],
      [{ currentPassword: password, newPassword: 'short' }, '新密码需为8–72字节'],
      [{ currentPassword: password, newPassword: 'x'.repeat(73) }, '新密码需为8–72字节'],
      [{ currentPassword: '', newPassword: 'Password-10' }, '请输入当前密码'],
      [{ currentPassword: 'wrong-password', newPassword: 'Password-10' }, '当前密码不正确'],
      ...blankPasswords.map((p): [object, string] => [{ currentPassword: password, newPassword: p }, BLANK]),
    ]
    for (const [body, message] of refused) {
      const res = await changer.postEncrypted('/auth/password', body)
      expect(res.status, message).toBe(400)
      expect(res.body.message).toBe(message)
    }
    expect((await changer.post('/auth/password', { currentPassword: password, newPassword: 'Password-10' })).status).toBe(415)
    expect((await other.get('/auth/me')).status).toBe(200)
    const changed = await changer.postEncrypted('/auth/password', { currentPassword: password, newPassword: '密'.repeat(24) })
    expect(changed.status).toBe(204)
    expect(changed.headers.getSetCookie().join(';')).toMatch(/Max-Age=0/i)
    expect((await other.get('/auth/me')).status).toBe(401)
    expect((await changer.get('/auth/me')).status).toBe(401)
    expect((await svc.client().login(username, password)).status).toBe(401)
    const again = await signIn(svc, username, '密'.repeat(24))
    // five wrong current passwords, then 429 even for the right one
    for (let i = 0; i < 5; i++)
      expect((await again.postEncrypted('/auth/password', { currentPassword: `guess-${i}`, newPassword: 'Password-11' })).status).toBe(400)
    const locked = await again.postEncrypted('/auth/password', { currentPassword: '密'.repeat(24), newPassword: 'Password-11' })
    expect([locked.status, locked.body.message]).toEqual([429, '当前密码错误次数过多，请 15 分钟后再试'])
    // signing in is not locked by it
    await signIn(svc, username, '密'.repeat(24))
  })
})
