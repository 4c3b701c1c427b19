// The game-account inventory over real HTTP: creation through JWE with
// idempotency keys, duplicate refusal, validation, tenancy, the owner rule,
// cost confidentiality, screenshots and the list filters.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { randomBytes, randomUUID } from 'node:crypto'
import { registerTenant, signIn, signInOperator, startService, type Client, type Service } from './harness'
import { JPEG, PNG, WEBP, png } from './pictures'

let svc: Service
let operator: Client
let dealer: Client // tenant administrator of tenant A
let clerk: Client // tenant A member without account.cost and without administrator rights
let other: Client // administrator of tenant B
let game: any // game with types, servers and an attribute form
let plain: any // game without types, servers or required fields
let regionId: string
let serverId: string
let attr: Record<string, string> = {}
let opt: Record<string, string> = {}

const PICTURE_REFUSED = '图片无法读取：请上传完整的 PNG、JPEG 或 WebP 图片，宽高各为 1～8192 像素'

// Runs SQL against the service's database (test fixtures the API does not offer yet).
function sql(statement: string) {
  if (svc.database) execFileSync('psql', [svc.database, '-v', 'ON_ERROR_STOP=1', '-qc', statement], { stdio: 'pipe' })
  else execFileSync('sqlite3', [join(svc.dataDir, 'orv.db'), statement], { stdio: 'pipe' })
}

async function ok(res: Promise<{ status: number; body: any; text: string }>, status = 200) {
  const r = await res
  if (r.status !== status) throw new Error(`expected ${status}, got ${r.status}: ${r.text}`)
  return r.body
}

function baseValues(extra: Record<string, unknown> = {}) {
  return {
    gameId: game.id,
    accountType: 'AND',
    serverId,
    loginAccount: `qq${randomBytes(4).toString('hex')}`,
    password: 'secret-pass',
    realNameStatus: '可二次',
    gameAttributes: { [attr.level]: 10 },
    ...extra,
  }
}

async function create(c: Client, values: Record<string, unknown>, key = randomUUID()) {
  return c.postEncrypted('/game-accounts', values, { 'Idempotency-Key': key })
}

async function createOk(c: Client, values: Record<string, unknown>) {
  return (await ok(create(c, values))).id as string
}

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  // Catalogue: one game with account types, a region with a server and an attribute form.
  game = await ok(
    operator.post('/games', {
      name: '测试游戏',
      code: 'CSYX',
      vendor: '网易',
      enabled: true,
      iconUrl: '',
      coverUrl: '',
      fieldSettings: {},
    }),
  )
  game = await ok(
    operator.patch(`/games/${game.id}`, {
      accountTypes: [
        { code: 'AND', name: '安卓', enabled: true, sortOrder: 0 },
        { code: 'IOS', name: '苹果', enabled: true, sortOrder: 1 },
      ],
    }),
  )
  regionId = (
    await ok(operator.post('/game-servers', { gameId: game.id, parentId: '', name: '华东', code: '', enabled: true, selectable: true }))
  ).id
  serverId = (
    await ok(
      operator.post('/game-servers', { gameId: game.id, parentId: regionId, name: '一服', code: '', enabled: true, selectable: true }),
    )
  ).id
  const def = async (code: string, label: string, controlType: string, valueType: string, extra: Record<string, unknown> = {}) =>
    (
      await ok(
        operator.post(`/games/${game.id}/attribute-definitions`, {
          groupId: '',
          code,
          label,
          controlType,
          valueType,
          rules: {},
          unit: '',
          helpText: '',
          sortOrder: 0,
          enabled: true,
          requiredOnIntake: false,
          requiredOnListing: false,
          isPublic: false,
          filterable: true,
          ...extra,
        }),
      )
    ).id as string
  attr.level = await def('level', '等级', 'number', 'number', {
    rules: { integer: true, min: 1, max: 100 },
    requiredOnIntake: true,
    isPublic: true,
    unit: '级',
  })
  attr.rank = await def('rank', '段位', 'select', 'option', { isPublic: true })
  attr.skins = await def('skins', '皮肤', 'multi_select', 'option_list')
  attr.note = await def('note', '说明', 'text', 'string')
  attr.vip = await def('vip', '贵族', 'switch', 'boolean')
  attr.pic = await def('pic', '图片', 'image', 'image')
  const option = async (attributeId: string, code: string, label: string) =>
    (
      await ok(
        operator.post(`/games/${game.id}/attribute-options`, { attributeId, code, label, category: '', enabled: true, sortOrder: 0 }),
      )
    ).id as string
  opt.gold = await option(attr.rank, 'gold', '黄金')
  opt.king = await option(attr.rank, 'king', '王者')
  opt.s1 = await option(attr.skins, 's1', '皮肤一')
  opt.s2 = await option(attr.skins, 's2', '皮肤二')
  plain = await ok(
    operator.post('/games', {
      name: '简单游戏',
      code: 'JDYX',
      vendor: '',
      enabled: true,
      iconUrl: '',
      coverUrl: '',
      fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
    }),
  )

  const a = await registerTenant(svc, operator)
  dealer = a.client
  other = (await registerTenant(svc, operator)).client
  // A clerk role without account.cost, then the clerk as an employee of tenant A.
  const roleId = `r${randomBytes(6).toString('hex')}`
  const keys = JSON.stringify(['account.view', 'account.create', 'account.edit', 'account.screenshots', 'account.credentials'])
  sql(
    `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('${roleId}', '${a.tenantId}', 'clerk', '录入员', 1, '${keys}', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
  )
  const clerkName = `clerk${randomBytes(3).toString('hex')}`
  const clerkPassword = `Pw-${randomBytes(8).toString('hex')}`
  const dept = await ok(dealer.post('/departments', { name: '收号部', parentId: '', enabled: true }))
  await ok(
    dealer.postEncrypted('/employees', {
      name: '录入员',
      enabled: true,
      departmentId: dept.id,
      username: clerkName,
      password: clerkPassword,
      roles: [roleId],
    }),
  )
  clerk = await signIn(svc, clerkName, clerkPassword)
  for (const [id, type] of [
    ['ch1', 'recovery_channel'],
    ['tag1', 'account_tag'],
    ['tag2', 'account_tag'],
    ['dt1', 'distribution_tag'],
  ])
    await ok(dealer.post('/dictionary-items', { id, type, label: id, enabled: true }))
})

afterAll(async () => {
  await svc?.cleanup()
})

describe('creating accounts', () => {
  it('creates through JWE, assigns a number and seals the password', async () => {
    const values = baseValues({ costPrice: '100', sellingPrice: '150.5', tagIds: ['tag1'], recoveryChannelId: 'ch1' })
    const id = await createOk(dealer, values)
    const detail = await ok(dealer.get(`/game-accounts/${id}`))
    const a = detail.account
    expect(a.number).toMatch(/^A\d{5}$/)
    expect(a).toMatchObject({
      version: 1,
      gameName: '测试游戏',
      accountTypeName: '安卓',
      serverName: '华东 / 一服',
      hasPassword: true,
      costPrice: '100.00',
      sellingPrice: '150.50',
      status: '待上架',
      accountStatus: '正常',
      negotiable: true,
      dataSource: 'manual',
      tagIds: ['tag1'],
      loginAccount: values.loginAccount,
    })
    expect(a).not.toHaveProperty('password')
    expect(JSON.stringify(detail)).not.toContain('secret-pass')
    expect(await ok(dealer.post(`/game-accounts/${id}/credentials/reveal`, {}))).toEqual({ password: 'secret-pass' })
    // Plain JSON is refused on the encrypted route.
    expect((await dealer.post('/game-accounts', baseValues(), { 'Idempotency-Key': randomUUID() })).status).toBe(415)
  })

  it('replays the same idempotency key and lets a corrected retry create the account', async () => {
    const key = randomUUID()
    const values = baseValues()
    const first = await ok(create(dealer, values, key))
    const again = await ok(create(dealer, values, key)) // freshly encrypted, same content
    expect(again.id).toBe(first.id)
    const list = await ok(dealer.get(`/game-accounts?q=${values.loginAccount}`))
    expect(list.total).toBe(1)

    const retryKey = randomUUID()
    const broken = { ...values, loginAccount: ' ', gameAttributes: {} }
    const failed = await create(dealer, broken, retryKey)
    expect(failed.status).toBe(400)
    const fixed = { ...values, loginAccount: `${values.loginAccount}x` }
    const created = await ok(create(dealer, fixed, retryKey))
    expect(created.id).not.toBe(first.id)
  })

  it('refuses a second account in stock with the same game and login', async () => {
    const values = baseValues()
    const id = await createOk(dealer, values)
    const number = (await ok(dealer.get(`/game-accounts/${id}`))).account.number
    const dup = await create(dealer, { ...values, loginAccount: `  ${values.loginAccount.toUpperCase()} ` })
    expect(dup.status).toBe(409)
    expect(dup.body.message).toBe(`该游戏账号已在库，编码 ${number}（待上架），不能重复录入`)
    const check = await ok(dealer.get(`/game-accounts/intake-check?gameId=${game.id}&loginAccount=${values.loginAccount}`))
    expect(check).toEqual({ active: { number, status: '待上架' }, history: [] })
    // Another tenant may hold the same login.
    await createOk(other, values)
    // A voided account no longer blocks the login.
    sql(`UPDATE game_accounts SET account_status = '作废号' WHERE id = '${id}'`)
    const again = await createOk(dealer, values)
    const after = await ok(dealer.get(`/game-accounts/intake-check?gameId=${game.id}&loginAccount=${values.loginAccount}`))
    expect(after.active.number).not.toBe(number)
    expect(after.history).toEqual([{ id, number, status: '待上架', accountStatus: '作废号' }])
    expect(again).not.toBe(id)
  })

  it('validates like the editor, with the Chinese messages', async () => {
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ gameId: '' }, '请选择游戏'],
      [{ gameId: 'nope' }, '游戏不存在或已停用'],
      [{ accountType: '' }, '请选择账号类型'],
      [{ accountType: 'PC' }, '请选择账号类型'],
      [{ serverId: '' }, '请选择区服'],
      [{ loginAccount: '   ' }, '请填写游戏账号'],
      [{ password: '' }, '请填写游戏密码'],
      [{ realNameStatus: '' }, '请填写实名状态'],
      [{ realNameStatus: '随便' }, '实名状态无效'],
      [{ uid: 'x'.repeat(65) }, 'UID最多64个字符'],
      [{ sellingPrice: '1.234' }, '报价格式不正确，最多两位小数且不能为负数'],
      [{ costPrice: '-1' }, '回收价格式不正确，最多两位小数且不能为负数'],
      [{ notes: '字'.repeat(1001) }, '账号备注最多1000个字符'],
      [{ gameAttributes: {} }, '请填写等级'],
      [{ gameAttributes: { [attr.level]: 1.5 } }, '等级必须是整数'],
      [{ gameAttributes: { [attr.level]: 101 } }, '等级不能大于100'],
      [{ gameAttributes: { [attr.level]: 5, [attr.rank]: 'zzz' } }, '段位的选项无效'],
      [{ gameAttributes: { [attr.level]: 5, [attr.skins]: [opt.gold] } }, '皮肤的选项无效'],
      [{ gameAttributes: { [attr.level]: 5, [attr.vip]: 'yes' } }, '贵族格式不正确'],
      [{ gameAttributes: { [attr.level]: 5, [attr.pic]: ['someone-elses'] } }, '图片的图片无效，请重新上传'],
      [{ gameAttributes: { [attr.level]: 5, unknown: 1 } }, '游戏属性不存在，请刷新后重试'],
      [{ tagIds: ['ch1'] }, '账号标签无效'],
      [{ recoveryChannelId: 'tag1' }, '收号渠道无效'],
      [{ recoveryEmployeeId: 'ghost' }, '回收客服无效'],
      [{ rebindAt: '2026-02-30' }, '换绑时间格式不正确'],
    ]
    for (const [patch, message] of cases) {
      const res = await create(dealer, baseValues(patch))
      expect({ patch, status: res.status, message: res.body?.message }).toEqual({ patch, status: 400, message })
    }
    // A game without types, servers or required fields needs only the login.
    const id = await createOk(dealer, { gameId: plain.id, loginAccount: 'plain-1', accountType: '', serverId: '' })
    expect((await ok(dealer.get(`/game-accounts/${id}`))).account.hasPassword).toBe(false)
  })
})

describe('rights and tenancy', () => {
  it("answers 404 for another tenant's account on every call", async () => {
    const id = await createOk(dealer, baseValues())
    for (const res of [
      await other.get(`/game-accounts/${id}`),
      await other.patchEncrypted(`/game-accounts/${id}`, { notes: 'x' }),
      await other.post(`/game-accounts/${id}/credentials/reveal`, {}),
      await other.get(`/game-accounts/${id}/data-sources`),
      await other.post(`/game-accounts/${id}/screenshots`, { data: PNG.toString('base64'), mimeType: 'image/png', purpose: 'cover' }),
    ])
      expect(res.status).toBe(404)
    expect((await ok(other.get('/game-accounts?pageSize=100'))).items.map((x: any) => x.id)).not.toContain(id)
  })

  it('lets only the owner or an administrator edit', async () => {
    const dealers = await createOk(dealer, baseValues())
    const denied = await clerk.patchEncrypted(`/game-accounts/${dealers}`, { notes: '改' })
    expect(denied.status).toBe(403)
    const shot = await clerk.post(`/game-accounts/${dealers}/screenshots`, {
      data: PNG.toString('base64'),
      mimeType: 'image/png',
      purpose: 'cover',
    })
    expect(shot.status).toBe(403)
    const own = await createOk(clerk, baseValues())
    await ok(clerk.patchEncrypted(`/game-accounts/${own}`, { notes: '自己的' }))
    await ok(dealer.patchEncrypted(`/game-accounts/${own}`, { notes: '管理员改' }))
    expect((await ok(dealer.get(`/game-accounts/${own}`))).account.notes).toBe('管理员改')
  })

  it('never sends a cost figure to a user without account.cost', async () => {
    const own = await createOk(clerk, baseValues({ costPrice: '77.00', sellingPrice: '99' }))
    const detail = await ok(clerk.get(`/game-accounts/${own}`))
    expect(detail.account).not.toHaveProperty('costPrice')
    const list = await ok(clerk.get(`/game-accounts?minCost=1000&dataIssue=cost-missing&pageSize=100`))
    expect(list.items.length).toBeGreaterThan(0) // cost filters ignored
    expect(list.totalCost).toBe('0.00')
    expect(list.stats).not.toHaveProperty('expectedProfit')
    const sources = await ok(clerk.get(`/game-accounts/${own}/data-sources`))
    const everything = JSON.stringify([detail, list, sources])
    expect(everything).not.toContain('77.00')
    expect(everything).not.toContain('costPrice')
    // The dealer sees it; the clerk's edit without the key leaves it alone.
    expect((await ok(dealer.get(`/game-accounts/${own}`))).account.costPrice).toBe('77.00')
    await ok(clerk.patchEncrypted(`/game-accounts/${own}`, { costPrice: '1.00', sellingPrice: '120' }))
    const after = (await ok(dealer.get(`/game-accounts/${own}`))).account
    expect(after).toMatchObject({ costPrice: '77.00', sellingPrice: '120.00' })
  })
})

describe('editing', () => {
  it('merges values, keeps the password on "", raises the version and logs the changes', async () => {
    const id = await createOk(dealer, baseValues({ gameAttributes: { [attr.level]: 10, [attr.note]: '原来' } }))
    const res = await ok(
      dealer.patchEncrypted(`/game-accounts/${id}`, {
        sellingPrice: '88.8',
        password: '',
        gameAttributes: { [attr.level]: 20, [attr.note]: null },
        version: 1,
      }),
    )
    expect(res).toMatchObject({ sellingPrice: '88.80', version: 2, status: '待上架', gameAttributes: { [attr.level]: 20 } })
    expect(res.gameAttributes).not.toHaveProperty(attr.note)
    expect(await ok(dealer.post(`/game-accounts/${id}/credentials/reveal`, {}))).toEqual({ password: 'secret-pass' })
    await ok(dealer.patchEncrypted(`/game-accounts/${id}`, { password: 'new-pass' }))
    expect((await ok(dealer.post(`/game-accounts/${id}/credentials/reveal`, {}))).password).toBe('new-pass')
    const sources = await ok(dealer.get(`/game-accounts/${id}/data-sources`))
    const fields = sources.changes.map((c: any) => c.field)
    expect(fields).toEqual(expect.arrayContaining(['sellingPrice', `attribute.${attr.level}`, 'password']))
    expect(JSON.stringify(sources)).not.toContain('new-pass')
    // Void accounts cannot be edited.
    sql(`UPDATE game_accounts SET account_status = '作废号' WHERE id = '${id}'`)
    const refused = await dealer.patchEncrypted(`/game-accounts/${id}`, { notes: 'x' })
    expect(refused.status).toBe(409)
    expect(refused.body.message).toBe('作废号不可修改')
  })

  it('applies a body carrying a version only while it matches, with 80 edits at once exactly one', async () => {
    const id = await createOk(dealer, baseValues())
    const answers = await Promise.all(
      Array.from({ length: 80 }, (_, i) => dealer.patchEncrypted(`/game-accounts/${id}`, { version: 1, notes: `第${i}次` })),
    )
    const applied = answers.filter((r) => r.status === 200)
    const refused = answers.filter((r) => r.status !== 200)
    expect(applied).toHaveLength(1)
    expect(new Set(refused.map((r) => `${r.status} ${r.body?.message}`))).toEqual(new Set(['409 账号已被其他人修改，请刷新后重试']))
    const account = (await ok(dealer.get(`/game-accounts/${id}`))).account
    expect(account).toMatchObject({ version: 2, notes: applied[0].body.notes })
    const sources = await ok(dealer.get(`/game-accounts/${id}/data-sources`))
    expect(sources.changes.filter((c: any) => c.field === 'notes')).toHaveLength(1)
    // The loaded version still works; without one the edit applies as before.
    await ok(dealer.patchEncrypted(`/game-accounts/${id}`, { version: 2, notes: '二' }))
    expect((await ok(dealer.patchEncrypted(`/game-accounts/${id}`, { notes: '三' }))).version).toBe(4)
  })

  it('refuses fields an account does not take on creation and edit, changing nothing', async () => {
    const id = await createOk(dealer, baseValues())
    for (const field of ['status', 'number', 'acquiredAt', 'screenshots', 'hasPassword', 'costprice']) {
      for (const res of [
        await dealer.patchEncrypted(`/game-accounts/${id}`, { notes: '不应保存', [field]: 'x' }),
        await create(dealer, baseValues({ [field]: 'x' })),
      ])
        expect({ field, status: res.status, message: res.body?.message }).toEqual({
          field,
          status: 400,
          message: `请求包含未知字段：${field}`,
        })
    }
    expect((await ok(dealer.get(`/game-accounts/${id}`))).account).toMatchObject({ version: 1, notes: '' })
  })

  it('answers 404 "未保存游戏密码" when no password is stored', async () => {
    const id = await createOk(dealer, { gameId: plain.id, loginAccount: `np${randomBytes(3).toString('hex')}` })
    const res = await dealer.post(`/game-accounts/${id}/credentials/reveal`, {})
    expect(res.status).toBe(404)
    expect(res.body.message).toBe('未保存游戏密码')
  })
})

describe('screenshots', () => {
  it('keeps one picture per single purpose, reorders by full permutation and checks signatures', async () => {
    const id = await createOk(dealer, baseValues())
    const up = (data: Buffer, purpose: string, mimeType = 'image/png') =>
      dealer.post(`/game-accounts/${id}/screenshots`, { data: data.toString('base64'), mimeType, purpose })
    const d1 = (await ok(up(PNG, 'product_detail'))).id
    const c1 = (await ok(up(PNG, 'cover'))).id
    const d2 = (await ok(up(JPEG, 'product_detail', 'image/jpeg'))).id
    const c2 = (await ok(up(JPEG, 'cover', 'image/jpeg'))).id
    let detail = await ok(dealer.get(`/game-accounts/${id}`))
    expect(detail.screenshots.map((s: any) => s.id)).toEqual([d1, c2, d2])
    expect(detail.account.coverScreenshotId).toBe(c2)
    expect(detail.account.version).toBe(5)
    expect(c1).not.toBe(c2)
    expect(await ok(dealer.get(`/game-accounts/${id}/screenshots/${d2}`))).toEqual({
      data: JPEG.toString('base64'),
      mimeType: 'image/jpeg',
    })

    const partial = await dealer.post(`/game-accounts/${id}/screenshots/order`, { ids: [d2, d1] })
    expect(partial.status).toBe(409)
    expect(partial.body.message).toBe('截图已变化，请刷新后重试')
    expect((await dealer.post(`/game-accounts/${id}/screenshots/order`, { ids: [d2, c2, d1] })).status).toBe(204)
    detail = await ok(dealer.get(`/game-accounts/${id}`))
    expect(detail.screenshots.map((s: any) => s.id)).toEqual([d2, c2, d1])

    const refusals: Array<[Promise<any>, number, string]> = [
      [up(JPEG, 'cover'), 400, PICTURE_REFUSED], // declared type lies
      [up(PNG, 'cover', 'image/gif'), 400, '仅支持 PNG、JPEG 或 WebP 图片'],
      [up(PNG, 'sale_receipt'), 400, '不支持的截图用途'],
      [up(Buffer.concat([PNG, Buffer.alloc(5_242_880)]), 'cover'), 413, '图片过大，请裁剪后再上传'],
    ]
    for (const [res, status, message] of refusals) {
      const r = await res
      expect({ status: r.status, message: r.body?.message }).toEqual({ status, message })
    }
    expect((await dealer.delete(`/game-accounts/${id}/screenshots/${d1}`)).status).toBe(204)
    expect((await ok(dealer.get(`/game-accounts/${id}`))).screenshots).toHaveLength(2)
  })

  it('holds at most 30 pictures per account, also when uploads arrive at once; a single-picture purpose still replaces', async () => {
    const id = await createOk(dealer, baseValues())
    const up = (purpose: string) =>
      dealer.post(`/game-accounts/${id}/screenshots`, { data: PNG.toString('base64'), mimeType: 'image/png', purpose })
    const answers = await Promise.all(Array.from({ length: 36 }, () => up('product_detail')))
    expect(answers.filter((r) => r.status === 200)).toHaveLength(30)
    const refusal = '409 每个账号最多保存30张截图，请先删除不需要的截图'
    expect(new Set(answers.filter((r) => r.status !== 200).map((r) => `${r.status} ${r.body?.message}`))).toEqual(new Set([refusal]))
    const first = await up('cover')
    expect(`${first.status} ${first.body?.message}`).toBe(refusal)
    const shots = (await ok(dealer.get(`/game-accounts/${id}`))).screenshots
    expect(shots).toHaveLength(30)
    expect((await dealer.delete(`/game-accounts/${id}/screenshots/${shots[0].id}`)).status).toBe(204)
    await ok(up('cover'))
    await ok(up('cover'))
    expect((await ok(dealer.get(`/game-accounts/${id}`))).screenshots).toHaveLength(30)
  })

  it('stores only pictures that decode whole, with sides of 1 to 8192 pixels', async () => {
    const id = await createOk(dealer, baseValues())
    const up = (data: Buffer, mimeType: string, purpose = 'product_detail') =>
      dealer.post(`/game-accounts/${id}/screenshots`, { data: data.toString('base64'), mimeType, purpose })
    const edit = (b: Buffer, at: number, bytes: number[]) => {
      const c = Buffer.from(b)
      c.set(bytes, at)
      return c
    }
    const sof = JPEG.indexOf(Buffer.from([0xff, 0xc0]))
    const broken: Array<[string, Buffer, string]> = [
      ['bare PNG signature', PNG.subarray(0, 8), 'image/png'],
      ['PNG claiming 2147483647 x 2147483647', png(2147483647, 2147483647, 1), 'image/png'],
      ['PNG claiming 0 x 0', png(0, 0, 1), 'image/png'],
      ['PNG one side over 8192', png(8193, 1), 'image/png'],
      ['PNG cut short', PNG.subarray(0, PNG.length - 20), 'image/png'],
      ['FF D8 FF alone', Buffer.from([0xff, 0xd8, 0xff]), 'image/jpeg'],
      ['JPEG with a bad segment length', edit(JPEG, 4, [0x7f, 0x00]), 'image/jpeg'],
      ['JPEG with a 0 x 0 frame', edit(JPEG, sof + 5, [0, 0, 0, 0]), 'image/jpeg'],
      ['truncated WebP', WEBP.subarray(0, WEBP.length - 4), 'image/webp'],
    ]
    for (const [name, data, mimeType] of broken) {
      for (const purpose of ['product_detail', 'attribute']) {
        const r = await up(data, mimeType, purpose)
        expect({ name, purpose, status: r.status, message: r.body?.message }).toEqual({
          name,
          purpose,
          status: 400,
          message: PICTURE_REFUSED,
        })
      }
    }
    for (const [data, mimeType] of [
      [PNG, 'image/png'],
      [JPEG, 'image/jpeg'],
      [WEBP, 'image/webp'],
      [png(8192, 1), 'image/png'],
    ] as const)
      expect((await up(data, mimeType)).status, mimeType).toBe(200)
    expect((await ok(dealer.get(`/game-accounts/${id}`))).screenshots).toHaveLength(4)
    // Game covers and icons pass the same check.
    const claimed = `data:image/png;base64,${png(2147483647, 2147483647, 1).toString('base64')}`
    expect((await operator.patch(`/games/${plain.id}`, { coverUrl: claimed })).status).toBe(400)
    expect((await operator.patch(`/games/${plain.id}`, { iconUrl: claimed })).status).toBe(400)
    expect((await operator.patch(`/games/${plain.id}`, { coverUrl: `data:image/webp;base64,${WEBP.toString('base64')}` })).status).toBe(200)
    // Employee records take built-in avatars only: a picture is refused whatever it holds.
    const employee = (await ok(dealer.get('/employees'))).items[0]
    for (const avatar of [`data:image/png;base64,${PNG.toString('base64')}`, `data:image/jpeg;base64,${PNG.toString('base64')}`]) {
      const r = await dealer.patchEncrypted(`/employees/${employee.id}`, { avatar })
      expect([r.status, r.body?.code]).toEqual([400, 'INVALID_AVATAR'])
    }
  })

  it('accepts attribute pictures of the account and drops them when no value refers to them', async () => {
    const id = await createOk(dealer, baseValues())
    const pic = (
      await ok(
        dealer.post(`/game-accounts/${id}/screenshots`, { data: PNG.toString('base64'), mimeType: 'image/png', purpose: 'attribute' }),
      )
    ).id
    await ok(dealer.patchEncrypted(`/game-accounts/${id}`, { gameAttributes: { [attr.pic]: [pic] } }))
    expect((await ok(dealer.get(`/game-accounts/${id}`))).screenshots.map((s: any) => s.id)).toContain(pic)
    await ok(dealer.patchEncrypted(`/game-accounts/${id}`, { gameAttributes: { [attr.pic]: null } }))
    expect((await ok(dealer.get(`/game-accounts/${id}`))).screenshots).toHaveLength(0)
  })
})

describe('public product', () => {
  it('lists public attributes with option labels, and cover and detail pictures', async () => {
    const id = await createOk(
      dealer,
      baseValues({ productTitle: '好号', gameAttributes: { [attr.level]: 30, [attr.rank]: opt.king, [attr.note]: '内部' } }),
    )
    const product = await ok(dealer.get(`/game-accounts/${id}/public-product`))
    expect(product).toEqual({
      productTitle: '好号',
      productDescription: '',
      attributes: [
        { label: '等级', displayValue: 30, unit: '级' },
        { label: '段位', displayValue: '王者', unit: '' },
      ],
      screenshots: [],
    })
  })
})

describe('list query', () => {
  let tenant: Client
  const n: Record<string, string> = {}

  beforeAll(async () => {
    tenant = (await registerTenant(svc, operator)).client
    for (const [id, type] of [
      ['chA', 'recovery_channel'],
      ['tA', 'account_tag'],
      ['tB', 'account_tag'],
      ['dA', 'distribution_tag'],
    ])
      await ok(tenant.post('/dictionary-items', { id, type, label: id, enabled: true }))
    const make = async (key: string, values: Record<string, unknown>) => {
      const id = await createOk(tenant, baseValues({ loginAccount: `login-${key}`, ...values }))
      n[key] = (await ok(tenant.get(`/game-accounts/${id}`))).account.number
      return id
    }
    await make('a', {
      costPrice: '10',
      sellingPrice: '100',
      boundPhone: '13900000001',
      tagIds: ['tA'],
      realNameStatus: '可二次',
      gameAttributes: {
        [attr.level]: 10,
        [attr.rank]: opt.gold,
        [attr.skins]: [opt.s1, opt.s2],
        [attr.note]: 'Big Spender',
        [attr.vip]: true,
      },
    })
    await make('b', {
      accountType: 'IOS',
      sellingPrice: '200',
      tagIds: ['tB'],
      realNameStatus: '不可二次',
      rebindAt: new Date(Date.now() - 5 * 86400000).toISOString().slice(0, 10),
      gameAttributes: { [attr.level]: 50, [attr.rank]: opt.king, [attr.skins]: [opt.s2], [attr.vip]: false },
    })
    await make('c', {
      serverId: regionId,
      uid: 'UID-777',
      distributionTagId: 'dA',
      recoveryChannelId: 'chA',
      productTitle: '百分百_特价',
      gameAttributes: { [attr.level]: 90 },
    })
    const d = await make('d', {
      gameId: plain.id,
      accountType: '',
      serverId: '',
      sellingPrice: '300',
      costPrice: '250',
      gameAttributes: {},
    })
    sql(`UPDATE game_accounts SET status = '已售出' WHERE id = '${d}'`)
    const e = await make('e', { costPrice: '5', rebindAt: '2020-01-01' })
    sql(`UPDATE game_accounts SET account_status = '问题号', acquired_at = NULL WHERE id = '${e}'`)
    sql(
      `INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, store_name, external_code, external_id, state, review_result, created_at) SELECT 'L1', tenant_id, id, 'pz', '盼之', '店一', 'EXT-1', '9001', '审核通过', '审核通过', '2026-01-01T00:00:00.000Z' FROM game_accounts WHERE number = '${n.a}' AND login_account = 'login-a'`,
    )
    sql(
      `INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, store_name, external_code, external_id, state, review_result, withdrawn_at, created_at) SELECT 'L2', tenant_id, id, 'zh', '租号', '店二', 'EXT-2', '9002', '已撤下', '审核通过', '2026-01-02T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM game_accounts WHERE login_account = 'login-b' AND number = '${n.b}'`,
    )
    const shotTarget = (await ok(tenant.get(`/game-accounts?q=login-c`))).items[0].id
    await ok(
      tenant.post(`/game-accounts/${shotTarget}/screenshots`, { data: PNG.toString('base64'), mimeType: 'image/png', purpose: 'internal' }),
    )
  })

  const numbers = async (query: string) => {
    const res = await ok(tenant.get(`/game-accounts?pageSize=100&${query}`))
    return res.items.map((x: any) => x.number).sort()
  }

  it('every filter narrows the result', async () => {
    const today = new Date(Date.now() + 8 * 3600_000).toISOString().slice(0, 10)
    const cases: Array<[string, string[]]> = [
      ['', ['a', 'b', 'c', 'd', 'e']],
      ['q=login-B', ['b']],
      ['q=uid-777', ['c']],
      ['q=13900000001', ['a']],
      ['q=%25_', []],
      ['q=%E7%99%BE%E5%88%86%E7%99%BE_', ['c']],
      ['q=EXT-2', ['b']],
      [`gameId=${plain.id}`, ['d']],
      [`gameId=${game.id}&accountType=IOS`, ['b']],
      [`serverId=${regionId}`, ['a', 'b', 'c', 'e']],
      [`serverId=${serverId}`, ['a', 'b', 'e']],
      ['vendor=%E7%BD%91%E6%98%93', ['a', 'b', 'c', 'e']],
      ['accountStatus=%E9%97%AE%E9%A2%98%E5%8F%B7', ['e']],
      [`realNameStatus=${encodeURIComponent('不可二次')}`, ['b']],
      ['rebindCooldown=active', ['b']],
      ['rebindCooldown=none', ['a', 'c', 'd', 'e']],
      ['minPrice=150', ['b', 'd']],
      ['minPrice=100&maxPrice=200', ['a', 'b']],
      ['minCost=6&maxCost=20', ['a']],
      [`createdFrom=${today}&createdTo=${today}`, ['a', 'b', 'c', 'd', 'e']],
      ['createdTo=2020-01-01', []],
      ['hasScreenshot=1', ['c']],
      ['hasPhone=1', ['a']],
      ['hasPhone=0', ['b', 'c', 'd', 'e']],
      [`recoveryStatus=${encodeURIComponent('已完成')}`, ['a', 'b', 'c', 'd', 'e']],
      ['recoveryChannelId=chA', ['c']],
      ['distributionTagId=dA', ['c']],
      ['tagId=tB', ['b']],
      ['listingChannelId=pz', ['a']],
      ['listingChannelId=zh', []],
      [`channelState=${encodeURIComponent('已撤下')}`, ['b']],
      [`listingChannelId=pz&channelState=${encodeURIComponent('已撤下')}`, []],
      [`codes=${encodeURIComponent('EXT-1，9002、nothing')}`, ['a', 'b']],
      ['codes=EXT-1&codeChannel=zh', []],
      [`reviewResult=${encodeURIComponent('审核通过')}`, ['a']],
      ['dataIssue=cost-missing', ['b', 'c']],
      ['dataIssue=acquired-missing', ['e']],
      ['dataSource=manual', ['a', 'b', 'c', 'd', 'e']],
      [`status=${encodeURIComponent('已售出')}`, ['d']],
      [`status=${encodeURIComponent('问题号')}`, ['e']],
      [`statuses=${encodeURIComponent('待上架,已上架')}`, ['a', 'b', 'c']],
      ['statuses=none', []],
      ['statuses=all', ['a', 'b', 'c', 'd', 'e']],
      [`gameId=${game.id}&attribute.${attr.rank}=${opt.king}`, ['b']],
      [`gameId=${game.id}&attribute.${attr.skins}=${opt.s2}`, ['a', 'b']],
      [`gameId=${game.id}&attribute.${attr.vip}=false`, ['b']],
      [`gameId=${game.id}&attribute.${attr.note}=big`, ['a']],
      [`gameId=${game.id}&attribute.${attr.note}=big+SPENDER`, ['a']], // form-style spaces
      [`gameId=${game.id}&attribute.${attr.level}=50`, ['b']],
      [`gameId=${game.id}&attributeMin.${attr.level}=20&attributeMax.${attr.level}=90`, ['b', 'c']],
      [`attribute.${attr.rank}=${opt.king}`, ['a', 'b', 'c', 'd', 'e']], // ignored without the game
      [`gameId=${game.id}&attribute.${encodeURIComponent("x' OR 1=1 --")}=1`, ['a', 'b', 'c', 'e']],
      ['afterSale=1', ['a', 'b', 'c', 'd', 'e']],
    ]
    for (const [query, keys] of cases) {
      expect({ query, numbers: await numbers(query) }).toEqual({ query, numbers: keys.map((k) => n[k]).sort() })
    }
  })

  it('refuses malformed numbers and dates, and falls back to the default sort', async () => {
    for (const q of [
      'minPrice=abc',
      'maxCost=1.234',
      'createdFrom=yesterday',
      'page=x',
      `gameId=${game.id}&attributeMin.${attr.level}=lots`,
    ]) {
      const res = await tenant.get(`/game-accounts?${q}`)
      expect({ q, status: res.status, message: res.body?.message }).toEqual({ q, status: 400, message: '筛选条件无效' })
    }
    const byPrice = await ok(tenant.get('/game-accounts?sortBy=costPrice;DROP&sortOrder=asc'))
    expect(byPrice.items.map((x: any) => x.number)).toEqual([n.a, n.b, n.c, n.d, n.e])
    for (const q of ['pageSize=0', 'pageSize=101', 'page=0']) expect((await tenant.get(`/game-accounts?${q}`)).status).toBe(400)
    const byNumber = await ok(tenant.get('/game-accounts?sortBy=number&sortOrder=desc&pageSize=2&page=2'))
    expect(byNumber.items.map((x: any) => x.number)).toEqual([n.c, n.b])
    expect(byNumber.total).toBe(5)
  })

  it('refuses free-text filters over 100 characters with 400, however long', async () => {
    const long = 'x'.repeat(101)
    const cases = [
      `q=${long}`,
      `q=${encodeURIComponent('字'.repeat(101))}`,
      `q=${'x'.repeat(50_001)}`,
      `tagId=${long}`,
      `gameId=${game.id}&attribute.${attr.note}=${long}`,
    ]
    for (const query of cases) {
      const res = await tenant.get(`/game-accounts?${query}`)
      expect({ query: query.slice(0, 60), status: res.status, message: res.body?.message }).toEqual({
        query: query.slice(0, 60),
        status: 400,
        message: '搜索内容最多100个字符',
      })
    }
    expect((await ok(tenant.get(`/game-accounts?q=${encodeURIComponent('字'.repeat(100))}`))).total).toBe(0)
  })

  it('computes totals and stats over the whole filtered set', async () => {
    const res = await ok(tenant.get('/game-accounts?pageSize=1'))
    expect(res.items).toHaveLength(1)
    expect(res.total).toBe(5)
    // Effective stock excludes the sold account d: costs 10 + 5, prices 100 + 200.
    expect(res.totalCost).toBe('15.00')
    expect(res.totalSellingPrice).toBe('300.00')
    expect(res.stats.expectedProfit).toBe('90.00')
    expect(res.stats.profitCovered).toBe(1)
    expect(res.stats.avgStockDays).toBe(0)
    expect(res.stats.statuses).toEqual(
      expect.arrayContaining([
        { status: '待上架', count: 3 },
        { status: '已售出', count: 1 },
        { status: '问题号', count: 1 },
      ]),
    )
    expect(res.stats.online).toEqual([{ channelId: 'pz', channelName: '盼之', count: 1 }])
    const none = await ok(tenant.get('/game-accounts?statuses=none'))
    expect(none).toMatchObject({ total: 0, totalCost: '0.00', totalSellingPrice: '0.00', stats: { avgStockDays: null } })
  })
})

describe('list totals', () => {
  it('follow every change to the filtered set, whichever way it is written', async () => {
    const t = (await registerTenant(svc, operator)).client
    const list = (query: string) => ok(t.get(`/game-accounts?pageSize=1&${query}`))
    const a = await createOk(t, baseValues({ sellingPrice: '100', costPrice: '40' }))
    const b = await createOk(t, baseValues({ sellingPrice: '50' }))
    expect((await list('')).totalSellingPrice).toBe('150.00')
    expect((await list('hasScreenshot=1')).total).toBe(0)

    // Through the API: a new account, an edit and a picture.
    await createOk(t, baseValues({ sellingPrice: '7' }))
    expect((await list('')).totalSellingPrice).toBe('157.00')
    const detail = (await ok(t.get(`/game-accounts/${b}`))).account
    await ok(t.patchEncrypted(`/game-accounts/${b}`, { version: detail.version, sellingPrice: '60' }))
    expect((await list('')).totalSellingPrice).toBe('167.00')
    await ok(t.post(`/game-accounts/${a}/screenshots`, { data: PNG.toString('base64'), mimeType: 'image/png', purpose: 'internal' }))
    expect((await list('hasScreenshot=1')).total).toBe(1)

    // Written outside the account routes: a status change and an approved listing.
    sql(`UPDATE game_accounts SET status = '已售出' WHERE id = '${a}'`)
    const sold = await list('')
    expect(sold.totalSellingPrice).toBe('67.00')
    expect(sold.stats.statuses).toEqual(expect.arrayContaining([{ status: '已售出', count: 1 }]))
    sql(
      `INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, review_result, created_at) SELECT 'LT-${b}', tenant_id, id, 'pz', '盼之', '审核通过', '2026-01-01T00:00:00.000Z' FROM game_accounts WHERE id = '${b}'`,
    )
    expect((await list('')).stats.online).toEqual([{ channelId: 'pz', channelName: '盼之', count: 1 }])
  })
})
