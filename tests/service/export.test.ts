// The inventory export over real HTTP: the workbook is read back through the spreadsheet
// library's dump tool (build/bin/orv-sheet-dump), which also hands out raw package parts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes, randomUUID } from 'node:crypto'
import { dbExec, registerTenant, repoRoot, signIn, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let dealer: Client
let clerk: Client // no account.cost, no account.recovery-view
let games: any[] = []
let attr: Record<string, string> = {}
let opt: Record<string, string> = {}
const work = mkdtempSync(join(tmpdir(), 'orv-export-'))
const dumpBin = join(repoRoot, 'build', 'bin', 'orv-sheet-dump')

async function ok(res: Promise<{ status: number; body: any; text: string }>, status = 200) {
  const r = await res
  if (r.status !== status) throw new Error(`expected ${status}, got ${r.status}: ${r.text}`)
  return r.body
}

type Cell = [number, string, string | number]
interface Sheet {
  name: string
  rows: { line: number; cells: Cell[] }[]
}

/** Exports and reads the workbook back: sheets, the raw sheet XML and the file's bytes as text. */
async function exportBook(c: Client, query: string) {
  const payload = await ok(c.get(`/game-accounts/export?${query}`))
  expect(payload.mimeType).toBe('application/vnd.openxmlformats-officedocument.spreadsheetml.sheet')
  expect(payload.fileName).toMatch(/^账号库存-\d{8}-\d{4}\.xlsx$/)
  const bytes = Buffer.from(payload.data, 'base64')
  const file = join(work, `${randomUUID()}.xlsx`)
  writeFileSync(file, bytes)
  const out = JSON.parse(
    execFileSync(dumpBin, [file, 'xl/worksheets/sheet1.xml', 'xl/styles.xml', 'xl/sharedStrings.xml'], { encoding: 'utf8' }),
  )
  if (out.error) throw new Error(out.error)
  return { sheets: out.sheets as Sheet[], parts: out.parts as Record<string, string> }
}

const line = (s: Sheet, n: number) => s.rows.find((r) => r.line === n)?.cells ?? []
const texts = (cells: Cell[]) => cells.map((c) => c[2])
const column = (s: Sheet, header: string) => {
  const idx = line(s, 4).findIndex((c) => c[2] === header)
  if (idx < 0) return undefined
  const col = line(s, 4)[idx][0]
  return s.rows.filter((r) => r.line > 4).map((r) => r.cells.find((c) => c[0] === col))
}

beforeAll(async () => {
  svc = await startService()
  const operator = (await signInOperator(svc)).client
  for (const [name, code] of [
    ['导出游戏甲', 'DCJ'],
    ['导出游戏乙', 'DCY'],
  ]) {
    let g = await ok(operator.post('/games', { name, code, vendor: '', enabled: true, iconUrl: '', coverUrl: '', fieldSettings: {} }))
    g = await ok(operator.patch(`/games/${g.id}`, { accountTypes: [{ code: 'AND', name: '安卓', enabled: true, sortOrder: 0 }] }))
    games.push(g)
  }
  games.sort((a, b) => (a.id < b.id ? -1 : 1)) // catalogue order
  const g = games[0]
  const def = async (code: string, label: string, controlType: string, valueType: string, extra: Record<string, unknown> = {}) =>
    (
      await ok(
        operator.post(`/games/${g.id}/attribute-definitions`, {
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
  attr.level = await def('level', '等级', 'number', 'number', { unit: '级' })
  attr.rank = await def('rank', '段位', 'select', 'option')
  attr.skins = await def('skins', '皮肤', 'multi_select', 'option_list')
  attr.vip = await def('vip', '贵族', 'switch', 'boolean')
  attr.pic = await def('pic', '图片', 'image', 'image')
  const option = async (attributeId: string, code: string, label: string) =>
    (await ok(operator.post(`/games/${g.id}/attribute-options`, { attributeId, code, label, category: '', enabled: true, sortOrder: 0 })))
      .id as string
  opt.king = await option(attr.rank, 'king', '王者')
  opt.s1 = await option(attr.skins, 's1', '皮肤一')
  opt.s2 = await option(attr.skins, 's2', '皮肤二')

  const a = await registerTenant(svc, operator)
  dealer = a.client
  const roleId = `r${randomBytes(6).toString('hex')}`
  const keys = JSON.stringify(['account.view', 'account.export'])
  dbExec(
    svc,
    `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('${roleId}', '${a.tenantId}', 'exporter', '导出员', 1, '${keys}', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
  )
  const name = `exp${randomBytes(3).toString('hex')}`
  const password = `Pw-${randomBytes(8).toString('hex')}`
  const dept = await ok(dealer.post('/departments', { name: '导出部', parentId: '', enabled: true }))
  await ok(
    dealer.postEncrypted('/employees', { name: '导出员', enabled: true, departmentId: dept.id, username: name, password, roles: [roleId] }),
  )
  clerk = await signIn(svc, name, password)
  for (const [id, type, label] of [
    ['xch1', 'recovery_channel', '自营渠道'],
    ['xtag1', 'account_tag', '优质'],
    ['xtag2', 'account_tag', '急售'],
  ])
    await ok(dealer.post('/dictionary-items', { id, type, label, enabled: true }))

  const create = (values: Record<string, unknown>) =>
    ok(
      dealer.postEncrypted(
        '/game-accounts',
        { accountType: 'AND', realNameStatus: '可二次', password: 'export-secret-9', ...values },
        { 'Idempotency-Key': randomUUID() },
      ),
    )
  // Game one: three accounts with every kind of value; game two: one.
  await create({
    gameId: games[0].id,
    loginAccount: '13800000001',
    costPrice: '100.10',
    sellingPrice: '180',
    recoveryChannelId: 'xch1',
    tagIds: ['xtag1', 'xtag2'],
    uid: '900000000000000001',
    gameAttributes: { [attr.level]: 30, [attr.rank]: opt.king, [attr.skins]: [opt.s1, opt.s2], [attr.vip]: true },
  })
  await create({
    gameId: games[0].id,
    loginAccount: 'acc-two',
    costPrice: '0.45',
    sellingPrice: '2.5',
    gameAttributes: { [attr.vip]: false },
  })
  await create({ gameId: games[0].id, loginAccount: 'acc-three', costPrice: '9', sellingPrice: '10' })
  await create({ gameId: games[1].id, loginAccount: 'other-game', costPrice: '5', sellingPrice: '6' })
})

afterAll(async () => {
  await svc?.cleanup()
  rmSync(work, { recursive: true, force: true })
})

describe('inventory export', () => {
  it('writes one sheet per game with the frozen totals row, title, caption and headers', async () => {
    const { sheets, parts } = await exportBook(dealer, 'statuses=all')
    expect(sheets.map((s) => s.name)).toEqual(games.map((g) => g.name))
    const [first, second] = sheets
    expect(texts(line(first, 1))).toEqual(['汇总 · 3 条', '总回收价', 109.55, '总报价', 192.5])
    expect(line(first, 1)[2][1]).toBe('number')
    expect(texts(line(first, 2))).toEqual([`账号库存 · ${games[0].name}`])
    expect(texts(line(first, 3))).toEqual(['库存明细'])
    expect(texts(line(first, 4))).toEqual([
      '库存编号',
      '游戏账号',
      '账号类型',
      '区服',
      '流转状态',
      '账号状态',
      '实名状态',
      '等级（级）',
      '段位',
      '皮肤',
      '贵族',
      '回收价',
      '回收客服',
      '报价',
      '更新时间',
    ])
    expect(texts(line(second, 1))).toEqual(['汇总 · 1 条', '总回收价', 5, '总报价', 6])
    // Panes frozen below the headers, an autofilter on them; money cells as numbers with two decimals.
    const xml = parts['xl/worksheets/sheet1.xml']
    expect(xml).toMatch(/<pane [^>]*ySplit="4"[^>]*state="frozen"/)
    expect(xml).toMatch(/<autoFilter ref="A4:O4"/)
    expect(parts['xl/styles.xml']).toContain('formatCode="0.00"')
    expect(parts['xl/styles.xml']).toContain('¥#,##0.00')
    const costs = column(first, '回收价')!
    expect(costs.every((c) => c?.[1] === 'number')).toBe(true)
    expect(costs.map((c) => c?.[2]).sort()).toEqual([0.45, 100.1, 9].sort())
    const logins = column(first, '游戏账号')!.map((c) => c?.[2])
    const row = first.rows.find((r) => r.cells.some((c) => c[2] === '13800000001'))!
    const at = (header: string) => row.cells.find((c) => c[0] === line(first, 4).find((h) => h[2] === header)![0])?.[2]
    expect(logins).toContain('13800000001')
    expect(at('等级（级）')).toBe(30)
    expect(at('段位')).toBe('王者')
    expect(at('皮肤')).toBe('皮肤一、皮肤二')
    expect(at('贵族')).toBe('是')
    expect(at('库存编号')).toMatch(/^A\d{5}$/)
    expect(line(first, 4).some((c) => c[2] === '图片')).toBe(false)
    // No password anywhere in the package.
    expect(JSON.stringify(parts) + JSON.stringify(sheets)).not.toContain('export-secret-9')
  })

  it('writes the chosen fields in catalogue order, names and times, and the number column alone for none', async () => {
    const { sheets } = await exportBook(dealer, 'statuses=all&fields=soldAt,tagIds,recoveryChannelId,uid,salePrice,acquiredAt')
    const first = sheets[0]
    expect(texts(line(first, 4))).toEqual(['库存编号', 'UID', '账号标签', '收号时间', '收号渠道', '出售价', '出售时间'])
    expect(texts(line(first, 1))).toEqual(['汇总 · 3 条', '总出售价', 0])
    const row = first.rows.find((r) => r.cells.some((c) => c[2] === '900000000000000001'))!
    expect(texts(row.cells).slice(1)).toEqual(['900000000000000001', '优质、急售', expect.stringMatching(/^\d{4}-\d\d-\d\d/), '自营渠道'])
    expect(row.cells[3][1]).toBe('date')

    const none = (await exportBook(dealer, 'statuses=all&fields=none')).sheets[0]
    expect(texts(line(none, 4))).toEqual(['库存编号'])
    expect(texts(line(none, 1))).toEqual(['汇总 · 3 条'])
  })

  it('narrows the rows exactly as the list does', async () => {
    const q = `statuses=all&gameId=${games[0].id}&attribute.${attr.rank}=${opt.king}`
    const list = await ok(dealer.get(`/game-accounts?${q}`))
    const { sheets } = await exportBook(dealer, `${q}&fields=loginAccount`)
    expect(sheets).toHaveLength(1)
    expect(column(sheets[0], '游戏账号')!.map((c) => c?.[2])).toEqual(list.items.map((i: any) => i.loginAccount))
    expect(list.total).toBe(1)

    const empty = (await exportBook(dealer, 'statuses=all&q=nothing-matches-this')).sheets
    expect(empty.map((s) => s.name)).toEqual(['账号库存'])
    expect(texts(line(empty[0], 1))).toEqual(['汇总 · 0 条', '总回收价', 0, '总报价', 0])
  })

  it('keeps cost away without account.cost and refuses unknown fields and the recovery view', async () => {
    const { sheets } = await exportBook(clerk, 'statuses=all&fields=costPrice,sellingPrice')
    expect(texts(line(sheets[0], 4))).toEqual(['库存编号', '报价'])
    expect(texts(line(sheets[0], 1))).toEqual(['汇总 · 3 条', '总报价', 192.5])
    const bad = await dealer.get('/game-accounts/export?fields=loginAccount,password')
    expect(bad.status).toBe(400)
    expect(bad.body.message).toBe('导出字段无效：password')
    expect((await clerk.get('/game-accounts/export?view=recovery')).status).toBe(403)
    const log = dbExec(svc, "SELECT COUNT(*) FROM operation_logs WHERE action LIKE '导出账号库存%'")
    expect(Number(log.trim())).toBeGreaterThan(0)
  })
})

describe('import template games', () => {
  it('lists enabled games with an enabled account type, with required attributes and the tenant account count', async () => {
    const { items } = await ok(dealer.get('/account-sync/imports/template/games'))
    const ours = items.filter((i: any) => games.some((g) => g.code === i.code))
    expect(ours).toEqual([
      { code: games[0].code, name: games[0].name, attributes: 0, accounts: 3 },
      { code: games[1].code, name: games[1].name, attributes: 0, accounts: 1 },
    ])
    expect((await clerk.get('/account-sync/imports/template/games')).status).toBe(403)
    // A game whose account types are all disabled is left out.
    dbExec(svc, `UPDATE game_account_types SET enabled = 0 WHERE game_id = '${games[1].id}'`)
    const after = (await ok(dealer.get('/account-sync/imports/template/games'))).items.map((i: any) => i.code)
    dbExec(svc, `UPDATE game_account_types SET enabled = 1 WHERE game_id = '${games[1].id}'`)
    expect(after).toContain(games[0].code)
    expect(after).not.toContain(games[1].code)
  })
})

describe('import template', () => {
  it('writes 填写, 选项 and 说明 per game in the chosen order, with drop-downs from the 选项 sheet', async () => {
    const order = [games[1], games[0]]
    const payload = await ok(dealer.get(`/account-sync/imports/template?games=${order.map((g) => g.code).join(',')}`))
    expect(payload.fileName).toMatch(/^账号导入模板-\d{8}\.xlsx$/)
    const file = join(work, `${randomUUID()}.xlsx`)
    writeFileSync(file, Buffer.from(payload.data, 'base64'))
    const out = JSON.parse(
      execFileSync(dumpBin, [file, 'xl/worksheets/sheet1.xml', 'xl/workbook.xml', 'xl/styles.xml'], { encoding: 'utf8' }),
    )
    const sheets: Sheet[] = out.sheets
    expect(sheets.map((s) => s.name)).toEqual(order.flatMap((g) => ['填写', '选项', '说明'].map((k) => `${g.name}-${k}`)))
    const fill = sheets[0]
    expect(texts(line(fill, 1))).toEqual([`游戏：${order[0].name}　游戏编码：${order[0].code}（请勿修改本行，从第 3 行开始填写）`])
    expect(texts(line(fill, 2))).toEqual(['来源编号', '游戏账号', '账号类型', '库存状态', '游戏密码', '实名状态'])
    expect(texts(line(sheets[1], 1))).toEqual(['账号类型', '库存状态', '实名状态'])
    expect(texts(line(sheets[1], 3))).toEqual(['回收中', expect.any(String)])
    const xml: string = out.parts['xl/worksheets/sheet1.xml']
    const options = `'${order[0].name}-选项'`
    for (const [cells, source] of [
      ['C3:C100002', `${options}!$A$2:$A$2`],
      ['D3:D100002', `${options}!$B$2:$B$3`],
    ])
      expect(xml).toMatch(
        new RegExp(`<dataValidation type="list"[^>]*sqref="${cells}"[^>]*><formula1>${source.replace(/\$/g, '\\$')}</formula1>`),
      )
    // Login and source number columns are text, so long digit strings stay as typed.
    expect(out.parts['xl/styles.xml']).toMatch(/formatCode="@"|numFmtId="49"/)
    const textStyle = xml.match(/<col min="1" max="1"[^>]*style="(\d+)"/)?.[1]
    expect(textStyle).toBeDefined()
    expect(xml).toMatch(new RegExp(`<col min="2" max="2"[^>]*style="${textStyle}"`))
    expect(xml).not.toMatch(new RegExp(`<col min="3" max="3"[^>]*style=`))
    expect(out.parts['xl/workbook.xml']).not.toMatch(/activeTab="[1-9]/)

    for (const [query, message] of [
      ['games=', '请选择游戏'],
      ['games=NOPE', '游戏不存在：NOPE'],
      [`games=${Array.from({ length: 51 }, (_, i) => `G${i}`).join(',')}`, '一次最多选择 50 个游戏'],
    ]) {
      const r = await dealer.get(`/account-sync/imports/template?${query}`)
      expect([r.status, r.body.message]).toEqual([400, message])
    }
  })
})
