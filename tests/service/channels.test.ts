// Trading platforms and the operator's sync accounts over real HTTP: the
// channel switch, sync accounts sent only as JWE with their limits and
// masking, and their sign-in through a scripted platform login machine.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signInOperator, startService, type Client, type Service } from './harness'

const stamp = '2026-01-01T00:00:00.000Z'

// A platform user holding exactly `perms` (a tenant employee given a platform role).
export async function platformUser(svc: Service, operator: Client, perms: string[]) {
  const tag = randomBytes(3).toString('hex')
  const { client: boss } = await registerTenant(svc, operator, `pu${tag}`)
  const dep = (await boss.post('/departments', { name: `平台${tag}` })).body
  const username = `pu${tag}`
  const emp = (await boss.post('/employees', { name: '平台员工', departmentId: dep.id, username, password: 'Password-1' })).body
  dbExec(
    svc,
    `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('pr-${tag}', 'r-${tag}', '角色${tag}', 1, '${JSON.stringify(perms)}', '${stamp}', '${stamp}'); INSERT INTO user_platform_roles (user_id, role_id) VALUES ('${emp.id}', 'pr-${tag}')`,
  )
  const c = svc.client()
  expect((await c.login(username, 'Password-1')).status).toBe(204)
  return { client: c, userId: emp.id as string, username }
}

const logs = (svc: Service, like: string) =>
  dbExec(svc, `SELECT action FROM operation_logs WHERE action LIKE '${like}' ORDER BY created_at`, { settle: false })
    .trim()
    .split('\n')
    .filter(Boolean)

describe('channels', () => {
  let svc: Service
  let op: Client
  beforeAll(async () => {
    svc = await startService({ args: ['--platform-url', 'pangxie=http://127.0.0.1:9/px'] })
    op = (await signInOperator(svc)).client
  })
  afterAll(async () => svc?.cleanup())

  it('lists both platforms with the configured sign-in address and switches them with log rows', async () => {
    const list = await op.get('/saas/channels')
    expect(list.status).toBe(200)
    expect(list.body.items.map((r: any) => [r.id, r.code, r.name, r.enabled])).toEqual([
      ['pangxie', 'pangxie', '螃蟹', true],
      ['panzhi', 'panzhi', '盼之', true],
    ])
    expect(list.body.items[0].loginUrl).toMatch(/^http:\/\/127\.0\.0\.1:9\/px/)
    expect(list.body.items[1].loginUrl).toBe('')
    expect(list.body.items[0].iconUrl).toMatch(/^data:image\/svg\+xml;base64,/)

    const off = await op.patch('/saas/channels/panzhi', { enabled: false })
    expect(off.status).toBe(200)
    expect(off.body).toMatchObject({ code: 'panzhi', enabled: false })
    expect((await op.get('/saas/channels')).body.items[1].enabled).toBe(false)
    expect((await op.patch('/saas/channels/panzhi', { enabled: true })).body.enabled).toBe(true)
    expect(logs(svc, '%交易平台 盼之')).toEqual(['禁用交易平台 盼之', '启用交易平台 盼之'])

    expect((await op.patch('/saas/channels/taobao', { enabled: false })).status).toBe(404)
    expect((await op.patch('/saas/channels/pangxie', { enabled: 'no' })).status).toBe(400)
    expect((await op.patch('/saas/channels/pangxie', {})).status).toBe(400)
  })

  it('needs the view key to read and the manage key to switch, in the platform workspace only', async () => {
    const viewer = (await platformUser(svc, op, ['platform.channels.view'])).client
    expect((await viewer.get('/saas/channels')).status).toBe(200)
    expect((await viewer.patch('/saas/channels/pangxie', { enabled: false })).status).toBe(403)
    const other = (await platformUser(svc, op, ['platform.catalog.view'])).client
    expect((await other.get('/saas/channels')).status).toBe(403)
    const { client: boss } = await registerTenant(svc, op)
    expect((await boss.get('/saas/channels')).status).toBe(403)
  })
})
