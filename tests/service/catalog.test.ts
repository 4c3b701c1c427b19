// Game catalogue over HTTP: games with pinyin codes, account types, the
// two-level server tree, attribute forms, tenant reads and the catalogue lock.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { readdirSync } from 'node:fs'
import { join } from 'node:path'
import { registerTenant, signInOperator, type Client, type Service, startService } from './harness'

let svc: Service
let op: Client

beforeAll(async () => {
  svc = await startService()
  op = (await signInOperator(svc)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

function expectRefusal(res: { status: number; body: any }, status: number, message?: string) {
  expect(res.status).toBe(status)
  expect(res.body.message).toMatch(/[\u3400-\u9fff]/)
  if (message) expect(res.body.message).toBe(message)
}

// A 1×1 PNG as a data URL.
const PNG_1PX = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='

async function createGame(name: string, extra: Record<string, unknown> = {}) {
  const res = await op.post('/games', { name, code: '', enabled: true, vendor: '', iconUrl: '', coverUrl: '', fieldSettings: {}, ...extra })
  expect(res.status, res.text).toBe(200)
  return res.body
}

describe('games', () => {
  it('derives the code from pinyin initials and keeps codes unique', async () => {
    const first = await createGame('三角洲行动')
    expect(first).toMatchObject({ name: '三角洲行动', code: 'SJZXD', vendor: '', enabled: true, accountTypes: [] })
    const second = await createGame('三角洲 行动!')
    expect(second.code).toBe('SJZXD2')
    expectRefusal(await op.post('/games', { name: '原神', code: 'ys' }), 400, '编码只能是大写字母或数字')
    expectRefusal(await op.post('/games', { name: '原神', code: 'SJZXD' }), 409, '编码已被其他游戏使用')
    expectRefusal(await op.post('/games', { name: '  ' }), 400, '请填写名称')
    const list = await op.get('/games')
    expect(list.status).toBe(200)
    expect(list.body.items.map((g: any) => g.code)).toEqual(expect.arrayContaining(['SJZXD', 'SJZXD2']))
  })

  it('merges a PATCH and checks pictures and field settings', async () => {
    const game = await createGame('王者荣耀', {
      vendor: '腾讯',
      iconUrl: PNG_1PX,
      fieldSettings: { uid: { required: true, visible: true } },
    })
    expect(game.iconUrl).toBe(PNG_1PX)
    const patched = await op.patch(`/games/${game.id}`, { vendor: '天美' })
    expect(patched.status).toBe(200)
    expect(patched.body).toMatchObject({ name: '王者荣耀', code: 'WZRY', vendor: '天美', iconUrl: PNG_1PX })
    expect(patched.body.fieldSettings.uid).toEqual({ required: true, visible: true })
    const svg = `data:image/png;base64,${Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>').toString('base64')}`
    expectRefusal(await op.patch(`/games/${game.id}`, { iconUrl: svg }), 400, '游戏图标须为2MiB以内、宽高不超过4096像素的PNG或JPEG图片')
    expectRefusal(await op.patch(`/games/${game.id}`, { coverUrl: 'https://x.test/a.png' }), 400)
    expectRefusal(await op.patch(`/games/${game.id}`, { fieldSettings: { nope: { required: true } } }), 400)
    expectRefusal(await op.patch(`/games/${game.id}`, { vendor: '字'.repeat(33) }), 400)
    expectRefusal(await op.delete(`/games/${game.id}`), 400)
    expect((await op.patch('/games/none', { name: 'x' })).status).toBe(404)
  })

  it('replaces account types as a whole list', async () => {
    const game = await createGame('和平精英')
    const save = (accountTypes: unknown[]) => op.patch(`/games/${game.id}`, { accountTypes })
    expectRefusal(
      await save([
        { name: '安卓QQ', code: '', enabled: true },
        { name: ' 安卓QQ ', code: '', enabled: true },
      ]),
      400,
      '账号类型名称不能重复',
    )
    expectRefusal(
      await save([
        { name: '甲', code: 'AB' },
        { name: '乙', code: 'AB' },
      ]),
      400,
    )
    expectRefusal(await save([{ name: '甲', code: 'ab' }]), 400, '编码为 1～16 位大写字母或数字，留空自动生成')
    expectRefusal(await save([{ name: '字'.repeat(33), code: '' }]), 400, '最多 32 个字')
    const ok = await save([
      { name: '苹果QQ', code: '', enabled: true, sortOrder: 9, platforms: { pangxie: false } },
      { name: '安卓QQ', code: '', enabled: false },
      { name: '安卓', code: 'AQ', enabled: true },
    ])
    expect(ok.status, ok.text).toBe(200)
    expect(ok.body.name).toBe('和平精英')
    expect(ok.body.accountTypes).toEqual([
      { code: 'PGQQ', name: '苹果QQ', enabled: true, sortOrder: 0, platforms: { pangxie: false } },
      { code: 'AZQQ', name: '安卓QQ', enabled: false, sortOrder: 1 },
      { code: 'AQ', name: '安卓', enabled: true, sortOrder: 2 },
    ])
  })
})

describe('game servers', () => {
  it('keeps the tree at two levels', async () => {
    const game = await createGame('梦幻西游')
    const region = await op.post('/game-servers', {
      gameId: game.id,
      parentId: '',
      name: 'QQ登录',
      code: '',
      enabled: true,
      selectable: true,
    })
    expect(region.status, region.text).toBe(200)
    expect(region.body).toMatchObject({ code: 'QQDL', parentId: '', selectable: true, sortOrder: 0 })
    const server = await op.post('/game-servers', { gameId: game.id, parentId: region.body.id, name: '一区', code: '', enabled: true })
    expect(server.body).toMatchObject({ parentId: region.body.id, code: 'YQ', selectable: true })
    expectRefusal(await op.post('/game-servers', { gameId: game.id, parentId: server.body.id, name: '三级' }), 400, '所属大区不存在')
    expectRefusal(await op.post('/game-servers', { gameId: 'nope', parentId: '', name: '大区' }), 400, '所属游戏不存在')
    expectRefusal(
      await op.post('/game-servers', { gameId: game.id, parentId: '', name: '重复', code: 'QQDL' }),
      409,
      '编码在该游戏内已被使用',
    )
    const other = await op.post('/game-servers', { gameId: game.id, parentId: '', name: '微信登录' })
    expectRefusal(
      await op.patch(`/game-servers/${region.body.id}`, { parentId: other.body.id }),
      400,
      '该大区下已有服务器，不能设置所属大区',
    )
    expectRefusal(await op.delete(`/game-servers/${region.body.id}`), 400, '请先删除该大区下的服务器')
    const renamed = await op.patch(`/game-servers/${server.body.id}`, { name: '二区' })
    expect(renamed.body).toMatchObject({ name: '二区', code: 'YQ', parentId: region.body.id })
    expect((await op.delete(`/game-servers/${server.body.id}`)).status).toBe(204)
    expect((await op.delete(`/game-servers/${region.body.id}`)).status).toBe(204)
    const list = await op.get('/game-servers')
    expect(list.body.items.map((s: any) => s.id)).toEqual([other.body.id])
    const values = await op.get(`/game-servers/platform-values?gameId=${game.id}`)
    expect(values.status).toBe(200)
    expect(values.body.items).toEqual([])
  })
})

describe('attribute forms', () => {
  it('validates and answers the form in order', async () => {
    const game = await createGame('逆水寒')
    const base = `/games/${game.id}`
    const group = await op.post(`${base}/attribute-groups`, { name: '基础', sortOrder: 1, enabled: true })
    expect(group.status, group.text).toBe(200)
    expectRefusal(await op.post(`${base}/attribute-groups`, { name: ' ', sortOrder: 0, enabled: true }), 400, '请填写分组名称')
    expectRefusal(await op.post(`${base}/attribute-groups`, { name: 'x', sortOrder: 1.5 }), 400, '排序须为 0–1000000000 的整数')

    const field = (extra: Record<string, unknown>) => ({
      groupId: group.body.id,
      code: 'rank',
      label: '段位',
      controlType: 'select',
      valueType: 'option',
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
    })
    const rank = await op.post(`${base}/attribute-definitions`, field({}))
    expect(rank.status, rank.text).toBe(200)
    expectRefusal(await op.post(`${base}/attribute-definitions`, field({ code: 'Rank', label: '等级' })), 409, '等级：字段标识重复')
    expectRefusal(
      await op.post(`${base}/attribute-definitions`, field({ code: '_x', label: '甲' })),
      400,
      '甲：字段标识须为 1–64 位字母、数字、下划线或连字符',
    )
    expectRefusal(
      await op.post(
        `${base}/attribute-definitions`,
        field({ code: 'lv', label: '等级', controlType: 'number', valueType: 'number', rules: { min: 5, max: 1 } }),
      ),
      400,
      '等级：最小值不能大于最大值',
    )
    expectRefusal(
      await op.post(`${base}/attribute-definitions`, field({ code: 'g', label: '乙', groupId: 'none' })),
      400,
      '乙：归属分组不存在',
    )
    expectRefusal(await op.post(`${base}/attribute-definitions`, field({ code: 'v', label: '丙', valueType: 'string' })), 400)
    const pic = await op.post(
      `${base}/attribute-definitions`,
      field({ code: 'pic', label: '截图', controlType: 'image', valueType: 'image', isPublic: true, sortOrder: 1 }),
    )
    expect(pic.body).toMatchObject({ isPublic: false, filterable: false })
    const level = await op.post(
      `${base}/attribute-definitions`,
      field({
        groupId: '',
        code: 'level',
        label: '等级',
        controlType: 'number',
        valueType: 'number',
        rules: { integer: true, min: 1, max: 60 },
      }),
    )
    expect(level.status, level.text).toBe(200)
    const cleared = await op.patch(`${base}/attribute-definitions/${level.body.id}`, { rules: { integer: true, min: null, max: 60 } })
    expect(cleared.body.rules).toEqual({ integer: true, max: 60 })

    const option = (extra: Record<string, unknown>) => ({
      attributeId: rank.body.id,
      code: 'gold',
      label: '黄金',
      category: '',
      enabled: true,
      sortOrder: 1,
      ...extra,
    })
    const gold = await op.post(`${base}/attribute-options`, option({}))
    expect(gold.status, gold.text).toBe(200)
    const silver = await op.post(`${base}/attribute-options`, option({ code: 'silver', label: '白银', sortOrder: 0 }))
    expectRefusal(await op.post(`${base}/attribute-options`, option({ code: 'GOLD', label: '金' })), 409, '段位：选项标识重复')
    expectRefusal(
      await op.post(`${base}/attribute-options`, option({ attributeId: level.body.id, code: 'x' })),
      400,
      '等级：只有选项类字段可以添加选项',
    )
    expectRefusal(
      await op.patch(`${base}/attribute-options/${gold.body.id}`, option({ code: 'gold2' })),
      400,
      '段位：选项标识保存后不能修改',
    )
    expectRefusal(
      await op.patch(`${base}/attribute-definitions/${rank.body.id}`, field({ controlType: 'text', valueType: 'string' })),
      400,
      '段位：含有选项，不能改为非选项类型；请新增字段',
    )
    expectRefusal(
      await op.patch(`${base}/attribute-definitions/${rank.body.id}`, field({ code: 'rank2' })),
      400,
      '段位：字段标识保存后不能修改',
    )
    const multi = await op.patch(
      `${base}/attribute-definitions/${rank.body.id}`,
      field({ controlType: 'multi_select', valueType: 'option_list', label: '段位们' }),
    )
    expect(multi.body).toMatchObject({ controlType: 'multi_select', valueType: 'option_list', label: '段位们', code: 'rank' })

    const form = await op.get(`${base}/attribute-form`)
    expect(form.status).toBe(200)
    expect(form.body.groups.map((g: any) => g.name)).toEqual(['基础'])
    expect(form.body.definitions.map((d: any) => d.code)).toEqual(['rank', 'level', 'pic'])
    expect(form.body.options.map((o: any) => o.id)).toEqual([silver.body.id, gold.body.id])

    // Deleting the group takes its fields and their options along; the ungrouped field stays.
    expect((await op.delete(`${base}/attribute-groups/${group.body.id}`)).status).toBe(204)
    const after = await op.get(`${base}/attribute-form`)
    expect(after.body).toEqual({ groups: [], definitions: [expect.objectContaining({ code: 'level' })], options: [] })
    expect((await op.get('/games/none/attribute-form')).status).toBe(404)
  })
})

describe('who may read and write', () => {
  it('lets a tenant read the catalogue but not write it', async () => {
    const game = await createGame('天涯明月刀')
    await op.post(`/games/${game.id}/attribute-definitions`, {
      groupId: '',
      code: 'school',
      label: '门派',
      controlType: 'text',
      valueType: 'string',
      rules: {},
      sortOrder: 0,
      enabled: true,
      requiredOnIntake: true,
      requiredOnListing: false,
      isPublic: true,
      filterable: false,
    })
    const tenant = (await registerTenant(svc, op)).client
    const games = await tenant.get('/games')
    expect(games.status).toBe(200)
    expect(games.body.items.some((g: any) => g.id === game.id)).toBe(true)
    expect((await tenant.get('/game-servers')).status).toBe(200)
    const form = await tenant.get(`/games/${game.id}/attribute-form`)
    expect(form.status).toBe(200)
    expect(form.body.definitions.map((d: any) => d.label)).toEqual(['门派'])
    for (const res of [
      await tenant.post('/games', { name: '租户游戏' }),
      await tenant.patch(`/games/${game.id}`, { name: '改名' }),
      await tenant.post('/game-servers', { gameId: game.id, parentId: '', name: '大区' }),
      await tenant.post(`/games/${game.id}/attribute-groups`, { name: '组', sortOrder: 0, enabled: true }),
    ])
      expectRefusal(res, 403)
    expectRefusal(await tenant.get(`/game-servers/platform-values?gameId=${game.id}`), 403)
  })

  it('refuses every catalogue write while the catalogue is locked, even for the super administrator', async () => {
    const game = await createGame('剑网3')
    lockCatalog()
    try {
      for (const res of [
        await op.post('/games', { name: '锁定中' }),
        await op.patch(`/games/${game.id}`, { vendor: '西山居' }),
        await op.post('/game-servers', { gameId: game.id, parentId: '', name: '大区' }),
        await op.post(`/games/${game.id}/attribute-groups`, { name: '组', sortOrder: 0, enabled: true }),
      ])
        expectRefusal(res, 403)
      expect((await op.get('/games')).status).toBe(200)
      expect((await op.get(`/games/${game.id}/attribute-form`)).status).toBe(200)
    } finally {
      lockCatalog(false)
    }
  })
})

// The lock is a global setting of the operator; the test writes it directly.
function lockCatalog(on = true) {
  const statements = on
    ? "DELETE FROM settings WHERE key = 'catalog_locked'; INSERT INTO settings (key, value) VALUES ('catalog_locked', 'true'); UPDATE counters SET value = value + 1 WHERE name = 'identity_epoch';"
    : "DELETE FROM settings WHERE key = 'catalog_locked'; UPDATE counters SET value = value + 1 WHERE name = 'identity_epoch';"
  if (svc.database) {
    execFileSync('psql', [svc.database, '-v', 'ON_ERROR_STOP=1', '-qc', statements])
  } else {
    const file = readdirSync(svc.dataDir).find((f) => /\.(db|sqlite3?)$/.test(f))
    if (!file) throw new Error('no database file in the data folder')
    execFileSync('sqlite3', [join(svc.dataDir, file), statements])
  }
}
