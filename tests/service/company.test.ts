// The company profile (and its logo processing) and the tenant's business settings.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { registerTenant, signIn, signInOperator, startService, type Client, type Service } from './harness'
import { JPEG, PNG, png } from './pictures'

let svc: Service
let boss: Client
let other: Client

const profile = (extra: Record<string, unknown> = {}) => ({
  name: '星河游戏',
  shortName: '星河',
  logo: '',
  contact: '李四',
  phone: '13800000000',
  address: '上海市',
  intro: '第一行\n第二行',
  ...extra,
})
const dataUrl = (type: string, bytes: Buffer) => `data:image/${type};base64,${bytes.toString('base64')}`

beforeAll(async () => {
  svc = await startService()
  const operator = (await signInOperator(svc)).client
  boss = (await registerTenant(svc, operator)).client
  other = (await registerTenant(svc, operator)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('company profile', () => {
  it('refuses each limit with its message', async () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ name: '   ' }, '请输入公司名称'],
      [{ name: '名'.repeat(51) }, '公司名称最多50字'],
      [{ shortName: '简'.repeat(21) }, '公司简称最多20字'],
      [{ contact: '人'.repeat(21) }, '联系人最多20字'],
      [{ phone: '1'.repeat(31) }, '联系电话最多30字'],
      [{ address: '址'.repeat(101) }, '地址最多100字'],
      [{ intro: '介'.repeat(201) }, '简介最多200字'],
    ]
    for (const [extra, message] of cases) {
      const res = await boss.put('/company', profile(extra))
      expect([res.status, res.body.message]).toEqual([400, message])
    }
  })

  it('stores the profile trimmed, keeps line breaks and carries it in the identity at once', async () => {
    const res = await boss.put('/company', profile({ name: '  星河游戏  ', intro: ' 第一行\n第二行 ' }))
    expect(res.status).toBe(200)
    expect(res.body).toEqual(profile())
    expect((await boss.get('/auth/me')).body.company).toEqual(profile())
    expect((await boss.get('/company')).body).toEqual(profile())
    expect((await other.get('/company')).body.name).not.toBe('星河游戏')
  })

  it('scales a picture logo and keeps https addresses as they are', async () => {
    const big = await boss.put('/company', profile({ logo: dataUrl('png', png(3000, 2000)) }))
    expect(big.status, big.text).toBe(200)
    const stored = Buffer.from(big.body.logo.replace('data:image/png;base64,', ''), 'base64')
    expect(stored.subarray(1, 4).toString('latin1')).toBe('PNG')
    expect([stored.readUInt32BE(16), stored.readUInt32BE(20)]).toEqual([256, 171])
    const jpeg = await boss.put('/company', profile({ logo: dataUrl('jpeg', JPEG) }))
    expect(jpeg.body.logo.startsWith('data:image/jpeg;base64,')).toBe(true)

    const address = 'https://cdn.example.com/logo.png?v=1'
    expect((await boss.put('/company', profile({ logo: address }))).body.logo).toBe(address)
    const refused: [string, string][] = [
      [dataUrl('png', Buffer.concat([PNG, Buffer.alloc(2_097_153 - PNG.length)])), '请选择2MiB以内的PNG或JPEG图片'],
      [dataUrl('gif', Buffer.from('GIF89a')), '请选择2MiB以内的PNG或JPEG图片'],
      [dataUrl('png', JPEG), '图片已损坏，无法读取'],
      [dataUrl('png', PNG.subarray(0, 30)), '图片已损坏，无法读取'],
      [dataUrl('png', png(60000, 60000, 1)), '图片尺寸过大'],
      ['http://cdn.example.com/logo.png', '公司Logo只能是 https 地址或 PNG、JPEG 图片'],
      ['https://cdn.example.com/a b.png', '公司Logo只能是 https 地址或 PNG、JPEG 图片'],
    ]
    for (const [logo, message] of refused) {
      const res = await boss.put('/company', profile({ logo }))
      expect([res.status, res.body.message], logo.slice(0, 40)).toEqual([400, message])
    }
    expect((await boss.get('/company')).body.logo).toBe(address)
    expect((await boss.put('/company', profile({ logo: '' }))).body.logo).toBe('')
  })

  it('is read-only with company.view alone', async () => {
    const role = (await boss.post('/role-permissions/roles', { name: `查看${randomBytes(2).toString('hex')}`, description: '' })).body
    await boss.put('/role-permissions', { policies: { [role.id]: ['company.view'] } })
    const dep = (await boss.post('/departments', { name: '行政' })).body
    const username = `v${randomBytes(4).toString('hex')}`
    await boss.postEncrypted('/employees', { name: '只读', departmentId: dep.id, username, password: 'Password-1', roles: [role.id] })
    const viewer = await signIn(svc, username, 'Password-1')
    expect((await viewer.get('/company')).status).toBe(200)
    expect((await viewer.put('/company', profile())).status).toBe(403)
    expect((await viewer.get('/company/account-settings')).status).toBe(200)
    expect((await viewer.put('/company/account-settings', { saleWaitReminderDays: 9 })).status).toBe(403)
  })
})

describe('business settings', () => {
  it('keeps the reminder days between 1 and 365', async () => {
    expect((await boss.get('/company/account-settings')).body).toEqual({ saleWaitReminderDays: 7 })
    for (const [value, message] of [
      [0, '最少 1 天'],
      [366, '最多 365 天'],
      [2.5, '须为整数'],
      ['3', '须为整数'],
      [null, '请输入天数'],
    ] as const) {
      const res = await boss.put('/company/account-settings', { saleWaitReminderDays: value })
      expect([res.status, res.body.message], String(value)).toEqual([400, message])
    }
    expect((await boss.put('/company/account-settings', { saleWaitReminderDays: 10 })).body).toEqual({ saleWaitReminderDays: 10 })
    expect((await boss.get('/company/account-settings')).body).toEqual({ saleWaitReminderDays: 10 })
    expect((await other.get('/company/account-settings')).body).toEqual({ saleWaitReminderDays: 7 })
  })
})
