// The personal centre: profile, avatar and sign-in devices of the signed-in user.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signIn, signInOperator, startService, type Client, type Service } from './harness'
import { JPEG, PNG, png } from './pictures'

let svc: Service
let operator: Client
let boss: Client
let bossLogin: { username: string; password: string }

const dataUrl = (type: string, bytes: Buffer) => `data:image/${type};base64,${bytes.toString('base64')}`
const profile = (extra: Record<string, unknown> = {}) => ({ displayName: '张三', email: '', phone: '', ...extra })

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  const t = await registerTenant(svc, operator)
  boss = t.client
  bossLogin = { username: t.username, password: t.password }
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('profile', () => {
  it('checks the fields and shows the new name at once', async () => {
    const refused: [Record<string, unknown>, string][] = [
      [{ displayName: '  ' }, '请输入显示名称'],
      [{ displayName: '名'.repeat(81) }, '显示名称最多80字'],
      [{ email: 'not-an-address' }, '请输入有效的邮箱地址'],
      [{ email: `${'a'.repeat(245)}@example.com` }, '请输入有效的邮箱地址'],
      [{ phone: '1'.repeat(33) }, '联系电话最多32字'],
    ]
    for (const [extra, message] of refused) {
      const res = await boss.put('/auth/profile', profile(extra))
      expect([res.status, res.body.message]).toEqual([400, message])
    }
    const saved = await boss.put('/auth/profile', profile({ displayName: ' 新名字 ', email: 'boss@example.com', phone: '021-1234' }))
    expect(saved.status).toBe(200)
    expect(saved.body).toMatchObject({ username: bossLogin.username, displayName: '新名字', email: 'boss@example.com', phone: '021-1234' })
    expect(saved.body.tenantName).not.toBe('')
    expect((await boss.put('/auth/profile', profile({ email: '' }))).status).toBe(200)
    expect((await boss.get('/auth/me')).body.displayName).toBe('张三')
    expect((await operator.get('/auth/profile')).body.tenantName).toBe('')
  })

  it("makes an employee's new display name the employee's name", async () => {
    const dep = (await boss.post('/departments', { name: '客服' })).body
    const username = `p${randomBytes(4).toString('hex')}`
    const emp = (await boss.postEncrypted('/employees', { name: '旧名', departmentId: dep.id, username, password: 'Password-1' })).body
    const me = await signIn(svc, username, 'Password-1')
    expect((await me.put('/auth/profile', profile({ displayName: '新员工名' }))).status).toBe(200)
    expect((await boss.get('/employees')).body.items.find((e: any) => e.id === emp.id).name).toBe('新员工名')
  })
})

describe('avatar', () => {
  it('stores built-in pictures as given and uploads as 128 px squares; refuses the rest', async () => {
    for (const v of ['builtin:01', 'builtin:12']) expect((await boss.put('/auth/avatar', { data: v })).body).toEqual({ avatar: v })
    const up = await boss.put('/auth/avatar', { data: dataUrl('png', png(300, 200)) })
    expect(up.status, up.text).toBe(200)
    const stored = Buffer.from(up.body.avatar.replace('data:image/png;base64,', ''), 'base64')
    expect([stored.readUInt32BE(16), stored.readUInt32BE(20)]).toEqual([128, 128])
    expect((await boss.get('/auth/me')).body.avatar).toBe(up.body.avatar)
    const jpeg = await boss.put('/auth/avatar', { data: dataUrl('jpeg', JPEG) })
    expect(jpeg.body.avatar.startsWith('data:image/jpeg;base64,')).toBe(true)

    const refused: [string, string][] = [
      ['builtin:13', '请选择2MiB以内的PNG或JPEG图片'],
      ['https://cdn.example.com/a.png', '请选择2MiB以内的PNG或JPEG图片'],
      [dataUrl('gif', Buffer.from('GIF89a')), '请选择2MiB以内的PNG或JPEG图片'],
      ['data:image/svg+xml;base64,PHN2Zy8+', '请选择2MiB以内的PNG或JPEG图片'],
      [dataUrl('png', Buffer.concat([PNG, Buffer.alloc(2_097_153 - PNG.length)])), '请选择2MiB以内的PNG或JPEG图片'],
      [dataUrl('png', PNG.subarray(0, 30)), '图片已损坏，无法读取'],
      [dataUrl('png', png(60000, 60000, 1)), '图片尺寸过大'],
    ]
    for (const [data, message] of refused) {
      const res = await boss.put('/auth/avatar', { data })
      expect([res.status, res.body.message], data.slice(0, 30)).toEqual([400, message])
    }
    expect((await boss.delete('/auth/avatar')).body).toEqual({ avatar: '' })
    expect((await boss.get('/auth/profile')).body.avatar).toBe('')
  })
})

describe('devices', () => {
  it("lists the caller's sessions with client, browser, system and which one is this", async () => {
    const username = bossLogin.username
    const web = await signIn(svc, username, bossLogin.password)
    const desktop = svc.client()
    const ua =
      'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/125.0.0.0'
    const res = await desktop.request('POST', '/auth/login', {
      body: await desktop.jwe({ username, password: bossLogin.password, rememberAccount: false, client: 'desktop' }),
      headers: { 'Content-Type': 'application/jose', 'User-Agent': ua },
    })
    expect(res.status).toBe(204)
    const items = (await web.get('/auth/devices')).body.items
    expect(items.length).toBeGreaterThanOrEqual(3)
    const mine = items.filter((d: any) => d.current)
    expect(mine).toHaveLength(1)
    const desk = items.find((d: any) => d.client === 'desktop')
    expect(desk).toMatchObject({ browser: 'Edge 125', os: 'Windows', online: true, current: false })
    expect(desk.ip).not.toBe('')
    for (const d of items) expect(d.id).toMatch(/^[0-9a-f]{16}$/)
    // the stored ids never leave the service
    const stored = dbExec(svc, 'SELECT id FROM sessions', { settle: false }).split('\n')
    for (const d of items) expect(stored).not.toContain(d.id)
    // another user's sessions never appear; a signed-out session disappears
    expect((await operator.get('/auth/devices')).body.items.every((d: any) => d.client === 'web')).toBe(true)
    await desktop.post('/auth/logout')
    const after = (await web.get('/auth/devices')).body.items
    expect(after.some((d: any) => d.client === 'desktop')).toBe(false)
    expect(after).toHaveLength(items.length - 1)
  })
})
