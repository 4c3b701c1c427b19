// The selection page's settings (GET/PUT /company/selection) and its access entries.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomUUID } from 'node:crypto'
import { dbExec, sqlText } from './harness'
import { JPEG, PNG, WEBP } from './pictures'
import { dataUrl, ok, paddedPng, selectionWorld, type SelectionWorld } from './selection-fixture'

let w: SelectionWorld

beforeAll(async () => {
  w = await selectionWorld()
})
afterAll(async () => {
  await w?.svc.cleanup()
})

const doc = (...content: unknown[]) => ({ type: 'doc', content })
const para = (text: string, marks?: unknown[]) => ({ type: 'paragraph', content: [{ type: 'text', text, ...(marks ? { marks } : {}) }] })
const image = (src: string) => ({ type: 'image', attrs: { src, alt: null, title: null, width: null, height: null } })

function settings(extra: Record<string, unknown> = {}) {
  return {
    enabled: true,
    shopName: '星河号铺',
    bannerTitle: '好号',
    bannerSubtitle: '放心买',
    banner: '',
    notice: null,
    contacts: [],
    gameIds: [],
    statuses: ['已上架', '出售中'],
    soldMode: 'grey',
    priceMode: 'show',
    cardAttrs: {},
    ...extra,
  }
}

describe('selection page settings', () => {
  it('answers the defaults of a page never saved, with the public attributes only', async () => {
    const s = await ok(w.other.get('/company/selection'))
    expect(s).toMatchObject({
      code: '',
      enabled: false,
      shopName: '',
      banner: '',
      notice: null,
      contacts: [],
      gameIds: [],
      statuses: ['已上架', '出售中'],
      soldMode: 'grey',
      priceMode: 'show',
      cardAttrs: {},
      statusOptions: ['待上架', '已上架', '出售中'],
      defaultBannerTitle: '精选好号，放心选购',
      defaultBannerSubtitle: '账号均已人工验号，成交后协助换绑',
    })
    expect(s.defaultShopName).toMatch(/^公司/)
    const g = s.games.find((x: any) => x.id === w.game.id)
    expect(g.attributes.map((a: any) => a.label)).toEqual(['等级', '段位', '英雄', '胜场'])
    expect(g.cardAttrs).toEqual([])
  })

  it('generates a code on the first save, returns pictures byte for byte and keeps it until regenerated', async () => {
    const banner = dataUrl('webp', WEBP)
    const qr = dataUrl('jpeg', JPEG)
    const notice = doc(
      { type: 'heading', attrs: { level: 2 }, content: [{ type: 'text', text: '公告' }] },
      para('粗体', [{ type: 'bold' }]),
      image(dataUrl('png', PNG)),
    )
    const body = settings({
      banner,
      notice,
      contacts: [{ enabled: true, name: ' 小王 ', wechat: 'wx123', qrCode: qr }],
      gameIds: [w.game.id],
      cardAttrs: { [w.game.id]: [w.attr.level, w.attr.rank] },
    })
    const first = await ok(w.boss.put('/company/selection', body))
    expect(first.code).toMatch(/^[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{12}$/)
    expect(first.banner).toBe(banner)
    expect(first.contacts).toEqual([{ enabled: true, name: '小王', wechat: 'wx123', qrCode: qr }])
    expect(first.notice).toEqual(notice)
    expect(first.games.find((g: any) => g.id === w.game.id).cardAttrs).toEqual([w.attr.level, w.attr.rank])
    const again = await ok(w.boss.put('/company/selection', { ...body, bannerTitle: '新标题' }))
    expect(again.code).toBe(first.code)
    expect((await ok(w.boss.get('/company/selection'))).bannerTitle).toBe('新标题')

    expect((await w.boss.get(`/public/selection/pages/${first.code}`)).status).toBe(200)
    const regenerated = await ok(w.boss.put('/company/selection', { ...body, regenerateCode: true }))
    expect(regenerated.code).not.toBe(first.code)
    expect((await w.boss.get(`/public/selection/pages/${first.code}`)).status).toBe(404)
    expect((await w.boss.get(`/public/selection/pages/${regenerated.code}`)).status).toBe(200)
  })

  it('takes 24 MiB of pictures at their limits and refuses 27 MiB', async () => {
    const banner = dataUrl('png', paddedPng(PNG, 3_145_728))
    const qr = dataUrl('png', paddedPng(PNG, 2_097_152))
    const pic = (i: number) => dataUrl('png', paddedPng(PNG, 1_048_576 - i))
    const contacts = Array.from({ length: 5 }, (_, i) => ({ enabled: true, name: `客服${i}`, wechat: `wx${i}`, qrCode: qr }))
    const notice = doc(...Array.from({ length: 5 }, (_, i) => image(pic(i))))
    const body = settings({ banner, contacts, notice })
    expect(JSON.stringify(body).length).toBeGreaterThan(24 * 1024 * 1024 * 0.75)
    const res = await w.boss.put('/company/selection', body)
    expect(res.status, res.text.slice(0, 200)).toBe(200)
    expect(res.body.banner).toBe(banner)
    const huge = await w.boss.put('/company/selection', { ...body, padding: 'x'.repeat(27 * 1024 * 1024 - JSON.stringify(body).length) })
    expect(huge.status).toBe(413)
  })

  it('refuses each invalid body with its message and stores nothing', async () => {
    const before = await ok(w.boss.put('/company/selection', settings({ gameIds: [w.game.id] })))
    const contact = (name: string, wechat: string, qrCode = '') => ({ enabled: true, name, wechat, qrCode })
    const six = Array.from({ length: 6 }, (_, i) => contact(`客${i}`, `wx${i}`))
    const text = (n: number) => doc(para('字'.repeat(n)))
    const cases: [Record<string, unknown>, string][] = [
      [{ shopName: '店'.repeat(21) }, '店铺名称最多20字'],
      [{ bannerTitle: '题'.repeat(21) }, '主标题最多20字'],
      [{ bannerSubtitle: '副'.repeat(41) }, '副标题最多40字'],
      [{ contacts: six }, '最多设置 5 个客服'],
      [{ contacts: [contact('  ', 'wx')] }, '第1个客服：请填写称呼'],
      [{ contacts: [contact('甲', 'wx'), contact('乙'.repeat(11), 'wx')] }, '第2个客服：称呼最多10字'],
      [{ contacts: [contact('甲', 'wx'), contact('乙', ' ')] }, '第2个客服：请填写微信号'],
      [{ contacts: [contact('甲', 'w'.repeat(31))] }, '第1个客服：微信号最多30字'],
      [{ statuses: [] }, '至少选择一个展示状态'],
      [{ statuses: ['已售出'] }, '展示状态无效'],
      [{ cardAttrs: { [w.game.id]: [w.attr.secret] } }, '卡片属性须为该游戏的公开属性'],
      [{ gameIds: ['no-such-game'] }, '开放的游戏不存在'],
      [{ soldMode: 'x' }, '出售中的号展示方式无效'],
      [{ priceMode: 'x' }, '价格展示方式无效'],
      [{ notice: text(1001) }, '公告最多1000字，当前1001字'],
      [{ notice: doc(...Array.from({ length: 6 }, () => image(dataUrl('png', PNG)))) }, '公告最多5张图片'],
      [{ notice: doc(image(dataUrl('png', paddedPng(PNG, 1_048_577)))) }, '请选择1MiB以内的PNG、JPEG或WebP图片'],
      [{ notice: doc({ type: 'codeBlock', content: [{ type: 'text', text: 'x' }] }) }, '公告包含不支持的格式'],
      [{ notice: doc(para('x', [{ type: 'link', attrs: { href: 'https://a.example' } }])) }, '公告包含不支持的格式'],
      [{ notice: doc(image('https://a.example/x.png')) }, '请选择1MiB以内的PNG、JPEG或WebP图片'],
      [{ notice: doc(image('data:image/svg+xml;base64,PHN2Zy8+')) }, '请选择1MiB以内的PNG、JPEG或WebP图片'],
      [{ banner: dataUrl('png', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>')) }, '请选择3MiB以内的PNG、JPEG或WebP图片'],
      [{ banner: dataUrl('png', paddedPng(PNG, 3_145_729)) }, '请选择3MiB以内的PNG、JPEG或WebP图片'],
      [{ contacts: [contact('甲', 'wx', dataUrl('webp', WEBP))] }, '第1个客服：请选择2MiB以内的PNG或JPEG图片'],
    ]
    for (const [extra, message] of cases) {
      const res = await w.boss.put('/company/selection', settings({ gameIds: [w.game.id], ...extra }))
      expect([res.status, res.body?.message], JSON.stringify(extra).slice(0, 80)).toEqual([400, message])
    }
    expect(await ok(w.boss.get('/company/selection'))).toEqual(before)
    const emoji = await w.boss.put('/company/selection', settings({ notice: doc(para('😀' + '字'.repeat(999))) }))
    expect(emoji.status).toBe(200)
  })

  it('refuses a fifth card attribute and keeps the empty notice as null', async () => {
    // A fifth public attribute for this check.
    const extra = await ok(
      w.operator.post(`/games/${w.game.id}/attribute-definitions`, {
        groupId: '',
        code: 'fifth',
        label: '第五',
        controlType: 'number',
        valueType: 'number',
        rules: {},
        unit: '',
        helpText: '',
        sortOrder: 9,
        enabled: true,
        requiredOnIntake: false,
        requiredOnListing: false,
        isPublic: true,
        filterable: false,
      }),
    )
    const four = [w.attr.level, w.attr.rank, w.attr.server, w.attr.wins]
    const res = await w.boss.put('/company/selection', settings({ cardAttrs: { [w.game.id]: [...four, w.attr.level] } }))
    expect(res.status).toBe(200) // a repeated id counts once
    const refused = await w.boss.put('/company/selection', settings({ cardAttrs: { [w.game.id]: [...four, extra.id] } }))
    expect([refused.status, refused.body.message]).toEqual([400, '每个游戏最多选 4 个'])
    const saved = await ok(w.boss.put('/company/selection', settings({ notice: doc({ type: 'paragraph' }) })))
    expect(saved.notice).toBeNull()
  })

  it('needs company.manage to save', async () => {
    const roleId = `r${randomUUID().slice(0, 8)}`
    dbExec(
      w.svc,
      `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES (${sqlText(roleId)}, ${sqlText(w.tenantId)}, 'viewer', '只读', 1, '["company.view","selection.view"]', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
      { settle: false },
    )
    const name = `viewer${randomUUID().slice(0, 6)}`
    const dept = await ok(w.boss.post('/departments', { name: `部门${name}`, parentId: '', enabled: true }))
    await ok(
      w.boss.postEncrypted('/employees', {
        name: '只读员工',
        enabled: true,
        departmentId: dept.id,
        username: name,
        password: 'Pw-viewer-123',
        roles: [roleId],
      }),
    )
    const viewer = w.svc.client()
    expect((await viewer.login(name, 'Pw-viewer-123')).status).toBe(204)
    expect((await viewer.get('/company/selection')).status).toBe(200)
    expect((await viewer.put('/company/selection', settings())).status).toBe(403)
    expect((await viewer.put('/selection/entries', { entries: [] })).status).toBe(403)
  })
})

describe('access entries', () => {
  const entry = (extra: Record<string, unknown> = {}) => ({ id: '', name: '抖音', rate: 90, gameIds: [], defaultGameId: '', ...extra })

  it('creates, renames, re-codes and deletes through whole-list saves under the version', async () => {
    const start = await ok(w.boss.get('/selection/entries'))
    const created = await ok(
      w.boss.put('/selection/entries', {
        version: start.version,
        entries: [entry(), entry({ name: '快手', rate: 110, gameIds: [w.game.id], defaultGameId: w.game.id })],
      }),
    )
    expect(created.entries.map((e: any) => [e.name, e.rate])).toEqual([
      ['抖音', 90],
      ['快手', 110],
    ])
    const [a, b] = created.entries
    for (const e of created.entries) expect(e.accessCode).toMatch(/^[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{8}$/)
    expect(a.accessCode).not.toBe(b.accessCode)

    const stale = await w.boss.put('/selection/entries', { version: start.version, entries: [] })
    expect([stale.status, stale.body.message]).toEqual([409, '访问入口已被他人修改，请刷新后重试'])
    expect((await ok(w.boss.get('/selection/entries'))).entries).toHaveLength(2)

    const renamed = await ok(
      w.boss.put('/selection/entries', {
        version: created.version,
        entries: [
          { ...a, name: '抖音推广', accessCode: 'IGNORED1' },
          { ...b, regenerateCode: true },
        ],
      }),
    )
    expect(renamed.entries[0]).toMatchObject({ id: a.id, name: '抖音推广', accessCode: a.accessCode })
    expect(renamed.entries[1].id).toBe(b.id)
    expect(renamed.entries[1].accessCode).not.toBe(b.accessCode)

    const deleted = await ok(w.boss.put('/selection/entries', { version: renamed.version, entries: [renamed.entries[0]] }))
    expect(deleted.entries.map((e: any) => e.id)).toEqual([a.id])
  })

  it('refuses invalid lists with their messages and changes nothing', async () => {
    const current = await ok(w.boss.get('/selection/entries'))
    const foreign = await ok(w.other.put('/selection/entries', { entries: [entry({ name: '别家' })] }))
    const cases: [unknown[], string][] = [
      [Array.from({ length: 11 }, (_, i) => entry({ name: `入口${i}` })), '最多 10 个访问入口'],
      [[entry({ rate: 0 })], '最小 1'],
      [[entry({ rate: 501 })], '最大 500'],
      [[entry({ rate: 12.5 })], '须为整数'],
      [[entry({ gameIds: [w.game.id], defaultGameId: w.game2.id })], '默认游戏须在展示的游戏里'],
      [[entry({ name: '名'.repeat(21) })], '名称最多20字'],
      [[entry({ name: ' ' })], '请填写名称'],
      [[entry({ id: 'no-such-entry' })], '访问入口不存在，请刷新后重试'],
      [[entry({ id: '__default__' })], '访问入口不存在，请刷新后重试'],
      [[entry({ id: foreign.entries[0].id })], '访问入口不存在，请刷新后重试'],
      [[entry(), entry({ name: '长'.repeat(21) })], '「' + '长'.repeat(21) + '」：名称最多20字'],
    ]
    for (const [entries, message] of cases) {
      const res = await w.boss.put('/selection/entries', { version: current.version, entries }, { 'Idempotency-Key': randomUUID() })
      expect([res.status, res.body?.message], message).toEqual([400, message])
    }
    expect(await ok(w.boss.get('/selection/entries'))).toEqual(current)
  })
})
