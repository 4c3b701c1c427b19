// Inventory import over real HTTP: workbooks are written at test time by the spreadsheet
// library's writer tool (build/bin/orv-sheet-make) and sent as the page sends them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes, randomUUID } from 'node:crypto'
import { crc32, deflateRawSync } from 'node:zlib'
import { dbExec, registerTenant, repoRoot, signIn, signInOperator, startService, testDatabase, type Client, type Service } from './harness'

let svc: Service
let dealer: Client
let clerk: Client // account.import without account.cost or account.edit
let tenantId = ''
const g: Record<string, any> = {}
const acc: Record<string, string> = {} // login -> account id
const work = mkdtempSync(join(tmpdir(), 'orv-import-'))
const makeBin = join(repoRoot, 'build', 'bin', 'orv-sheet-make')

type Cell = string | number | null | { date: string }
type SheetSpec = { name: string; rows: Cell[][] }

async function ok(res: Promise<{ status: number; body: any; text: string }>, status = 200) {
  const r = await res
  if (r.status !== status) throw new Error(`expected ${status}, got ${r.status}: ${r.text}`)
  return r.body
}

/** A workbook written by our own writer, as Base64. */
function book(sheets: SheetSpec[]): string {
  const file = join(work, `${randomUUID()}.xlsx`)
  execFileSync(makeBin, [file], { input: JSON.stringify({ sheets }) })
  return readFileSync(file).toString('base64')
}

/** A ZIP package of deflated parts, enough to hand the reader a hostile workbook. */
function zipOf(parts: Record<string, Buffer>): string {
  const locals: Buffer[] = []
  const central: Buffer[] = []
  let offset = 0
  for (const [name, data] of Object.entries(parts)) {
    const packed = deflateRawSync(data)
    const file = Buffer.from(name)
    const head = Buffer.alloc(30)
    head.writeUInt32LE(0x04034b50, 0)
    head.writeUInt16LE(20, 4)
    head.writeUInt16LE(8, 8)
    head.writeUInt32LE(crc32(data), 14)
    head.writeUInt32LE(packed.length, 18)
    head.writeUInt32LE(data.length, 22)
    head.writeUInt16LE(file.length, 26)
    const dir = Buffer.alloc(46)
    dir.writeUInt32LE(0x02014b50, 0)
    dir.writeUInt16LE(20, 4)
    dir.writeUInt16LE(20, 6)
    dir.writeUInt16LE(8, 10)
    dir.writeUInt32LE(crc32(data), 16)
    dir.writeUInt32LE(packed.length, 20)
    dir.writeUInt32LE(data.length, 24)
    dir.writeUInt16LE(file.length, 28)
    dir.writeUInt32LE(offset, 42)
    locals.push(head, file, packed)
    central.push(dir, file)
    offset += head.length + file.length + packed.length
  }
  const dirBytes = Buffer.concat(central)
  const end = Buffer.alloc(22)
  end.writeUInt32LE(0x06054b50, 0)
  end.writeUInt16LE(Object.keys(parts).length, 8)
  end.writeUInt16LE(Object.keys(parts).length, 10)
  end.writeUInt32LE(dirBytes.length, 12)
  end.writeUInt32LE(offset, 16)
  return Buffer.concat([...locals, dirBytes, end]).toString('base64')
}

const workbookParts = (sheet: Buffer) => ({
  '[Content_Types].xml': Buffer.from(
    '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
  ),
  '_rels/.rels': Buffer.from(
    '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
  ),
  'xl/workbook.xml': Buffer.from(
    '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>',
  ),
  'xl/_rels/workbook.xml.rels': Buffer.from(
    '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
  ),
  'xl/worksheets/sheet1.xml': sheet,
})

const gameLine = (game: any) => [`游戏：${game.name}　游戏编码：${game.code}（请勿修改本行，从第 3 行开始填写）`]
const fillSheet = (game: any, headers: string[], rows: Cell[][], name = `${game.name}-填写`): SheetSpec => ({
  name,
  rows: [gameLine(game), headers, ...rows],
})

const preview = (c: Client, data: string, source = 'template') =>
  c.post('/account-sync/imports/preview', { data, fileName: 'f.xlsx', source })
const commit = (c: Client, data: string, resolutions: Record<string, unknown> = {}, source = 'template') =>
  c.post('/account-sync/imports', { data, fileName: 'f.xlsx', source, resolutions })

const accountCount = () =>
  Number(dbExec(svc, `SELECT COUNT(*) FROM game_accounts WHERE tenant_id = '${tenantId}'`, { settle: false }).trim())
const dataVersion = () => dbExec(svc, `SELECT version FROM account_data_versions WHERE tenant_id = '${tenantId}'`, { settle: false }).trim()

const HEAD_A = [
  '来源编号',
  '游戏账号',
  '账号类型',
  '区服',
  '库存状态',
  '游戏密码',
  '实名状态',
  'UID',
  '回收价',
  '账号备注',
  '收号渠道',
  '段位',
  '乱填的列',
]
const rowA = (o: Partial<Record<(typeof HEAD_A)[number], Cell>>): Cell[] => HEAD_A.map((h) => o[h] ?? null)
const newA = (login: string, extra: Partial<Record<(typeof HEAD_A)[number], Cell>> = {}) =>
  rowA({ 游戏账号: login, 账号类型: '安卓', 区服: '华东 / 一服', 游戏密码: `pw-${login}`, 实名状态: '可二次', ...extra })

beforeAll(async () => {
  svc = await startService()
  const operator = (await signInOperator(svc)).client
  const game = async (key: string, name: string, code: string, types: boolean) => {
    let x = await ok(operator.post('/games', { name, code, vendor: '', enabled: true, iconUrl: '', coverUrl: '', fieldSettings: {} }))
    if (types)
      x = await ok(
        operator.patch(`/games/${x.id}`, {
          accountTypes: [
            { code: 'AND', name: '安卓', enabled: true, sortOrder: 0 },
            { code: 'IOS', name: '苹果', enabled: true, sortOrder: 1 },
          ],
        }),
      )
    g[key] = x
  }
  await game('a', '导入游戏甲', 'IMA', true)
  await game('b', '导入游戏乙', 'IMB', true)
  await game('c', '导入游戏丙', 'IMC', false)
  const server = async (gameId: string, name: string, parentId = '') =>
    (await ok(operator.post('/game-servers', { gameId, parentId, name, code: '', enabled: true, selectable: true }))).id as string
  const east = await server(g.a.id, '华东')
  await server(g.a.id, '一服', east)
  const south = await server(g.a.id, '华南')
  await server(g.a.id, '一服', south)
  await server(g.c.id, '官服')
  const def = async (gameId: string, code: string, label: string, controlType: string, valueType: string, extra = {}) =>
    (
      await ok(
        operator.post(`/games/${gameId}/attribute-definitions`, {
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
  const rank = await def(g.a.id, 'rank', '段位', 'select', 'option')
  for (const [code, label] of [
    ['gold', '黄金'],
    ['king', '王者'],
  ])
    await ok(
      operator.post(`/games/${g.a.id}/attribute-options`, { attributeId: rank, code, label, category: '', enabled: true, sortOrder: 0 }),
    )
  await def(g.b.id, 'heroes', '英雄数', 'number', 'number', { requiredOnIntake: true, rules: { integer: true, min: 0 } })

  const t = await registerTenant(svc, operator)
  dealer = t.client
  tenantId = t.tenantId
  await ok(dealer.post('/dictionary-items', { id: 'ich1', type: 'recovery_channel', label: '自营渠道', enabled: true }))
  const roleId = `r${randomBytes(6).toString('hex')}`
  dbExec(
    svc,
    `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('${roleId}', '${tenantId}', 'importer', '导入员', 1, '${JSON.stringify(['account.view', 'account.import'])}', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
  )
  const name = `imp${randomBytes(3).toString('hex')}`
  const password = `Pw-${randomBytes(8).toString('hex')}`
  const dept = await ok(dealer.post('/departments', { name: '导入部', parentId: '', enabled: true }))
  await ok(
    dealer.postEncrypted('/employees', { name: '导入员', enabled: true, departmentId: dept.id, username: name, password, roles: [roleId] }),
  )
  clerk = await signIn(svc, name, password)

  const create = async (login: string, values: Record<string, unknown>) => {
    const r = await ok(
      dealer.postEncrypted(
        '/game-accounts',
        {
          gameId: g.a.id,
          accountType: 'AND',
          serverId: '',
          realNameStatus: '可二次',
          password: `pw-${login}`,
          loginAccount: login,
          ...values,
        },
        { 'Idempotency-Key': randomUUID() },
      ),
    )
    acc[login] = r.id
  }
  const servers = await ok(operator.get(`/game-servers?gameId=${g.a.id}`))
  const eastOne = (servers.items ?? servers).find((s: any) => s.parentId === east).id
  for (const [login, values] of [
    ['exist-1', { costPrice: '100' }],
    ['exist-2', { costPrice: '100' }],
    ['exist-3', { costPrice: '50', uid: 'U3' }],
    ['multi-login', { costPrice: '70' }],
  ] as const)
    await create(login, { serverId: eastOne, ...values })
  // An earlier import of this source wrote SRC-M and SRC-R.
  const first = book([fillSheet(g.a, HEAD_A, [newA('ref-login', { 来源编号: 'SRC-M' }), newA('ref-again', { 来源编号: 'SRC-R' })])])
  expect((await ok(commit(dealer, first))).counts).toEqual({ 新建: 2, 补全: 0, 覆盖: 0, 跳过: 0, 失败: 0 })
})

afterAll(async () => {
  await svc?.cleanup()
  rmSync(work, { recursive: true, force: true })
})

// One file whose rows are the cases.
const HEAD_B = ['来源编号', '游戏账号', '账号类型', '库存状态', '游戏密码', '实名状态', '英雄数']
const mainFile = () =>
  book([
    fillSheet(g.a, HEAD_A, [
      newA('new-1', { 收号渠道: '自营渠道', 段位: '王者', 乱填的列: 'x' }), // 3 新建
      rowA({ 游戏账号: 'exist-1', UID: 'U1' }), // 4 补全
      rowA({ 游戏账号: 'exist-2', 回收价: 120 }), // 5 冲突 字段不一致
      rowA({ 游戏账号: 'exist-3', 回收价: '50.00', UID: 'U3' }), // 6 无变化
      rowA({ 来源编号: 'SRC-M', 游戏账号: 'multi-login', UID: 'UM' }), // 7 待关联
      newA('NEW-1 '), // 8 文件内重复 of 3
      newA('ref-again', { 来源编号: 'SRC-R' }), // 9 已导入
      newA('amb', { 区服: '一服' }), // 10 ambiguous server
      newA('mars', { 区服: '火星服' }), // 11 unknown server
      rowA({ 来源编号: 'NO-LOGIN', 账号类型: '安卓' }), // 12 missing login
      newA('money', { 回收价: '12.345' }), // 13
      newA('chan', { 收号渠道: '不存在渠道' }), // 14
      newA('opt', { 段位: '青铜' }), // 15
      newA('sold', { 库存状态: '已售出' }), // 16
      newA('sens-1', { 账号备注: '登录用 pw-sens-1 即可' }), // 17 新建, sensitive
      newA('sens-2', { 账号备注: '密码：abc123' }), // 18 新建, sensitive
    ]),
    fillSheet(g.b, HEAD_B, [
      ['', 'b-no-heroes', '安卓', '在库', 'pw-b1', '可二次', null], // 3 missing required attribute
      ['', 'b-ok', '安卓', '回收中', 'pw-b2', '可二次', 10], // 4 新建
    ]),
    fillSheet({ name: '未知', code: 'NOPE' }, HEAD_B, [['', 'ghost', '安卓', '在库', 'pw', '可二次', 1]]),
  ])

describe('import preview', () => {
  it('plans every row with its status, reason and conflict, and writes nothing', async () => {
    const before = [accountCount(), dataVersion()]
    const p = await ok(preview(dealer, mainFile()))
    expect([accountCount(), dataVersion()]).toEqual(before)
    const A = `${g.a.name}-填写`
    const byRow = (sheet: string, row: number) => p.rows.find((r: any) => r.sheet === sheet && r.row === row)
    const cases: [number, string, string | RegExp][] = [
      [3, '新建', ''],
      [4, '补全', /UID/],
      [5, '冲突', /回收价不一致/],
      [6, '无变化', /一致/],
      [7, '待关联', /命中多个/],
      [8, '冲突', '与第 3 行是同一游戏账号'],
      [9, '已导入', /此前已导入/],
      [10, '失败', '区服「一服」不唯一，请写成「大区 / 服务器」'],
      [11, '失败', '区服「火星服」不存在'],
      [12, '失败', '请填写游戏账号'],
      [13, '失败', '回收价格式不正确，最多两位小数且不能为负数'],
      [14, '失败', '收号渠道「不存在渠道」不存在，请先在业务字典中添加'],
      [15, '失败', '段位「青铜」不是可选的选项'],
      [16, '失败', '表格状态「已售出」不能导入：只导入在库或回收中的账号'],
      [17, '新建', ''],
      [18, '新建', ''],
    ]
    for (const [row, status, message] of cases) {
      const r = byRow(A, row)
      expect([row, r?.status]).toEqual([row, status])
      if (message instanceof RegExp) expect(r.message).toMatch(message)
      else expect(r.message).toBe(message)
      expect(r.key).toBe(`${A}:${row}`)
    }
    expect(byRow(`${g.b.name}-填写`, 3)).toMatchObject({ status: '失败', message: '请填写英雄数' })
    expect(byRow(`${g.b.name}-填写`, 4)).toMatchObject({ status: '新建', state: '回收中' })
    expect(byRow('未知-填写', 3)).toMatchObject({ status: '失败', message: '游戏不存在：NOPE' })

    const conflict = byRow(A, 5).conflict
    expect(conflict).toMatchObject({ kind: '字段不一致', fields: ['回收价'], source: { costPrice: '120.00' } })
    expect(conflict.targets).toEqual([expect.objectContaining({ id: acc['exist-2'], costPrice: '100.00', status: '待上架' })])
    const multi = byRow(A, 7).conflict
    expect(multi.kind).toBe('命中多个')
    expect(multi.targets.map((t: any) => t.id)).toContain(acc['multi-login'])
    expect(multi.targets).toHaveLength(2)
    expect(byRow(A, 8).conflict).toMatchObject({ kind: '文件内重复', dupOf: 3 })

    expect(p.counts).toEqual({ 新建: 4, 补全: 1, 无变化: 1, 冲突: 2, 待关联: 1, 已导入: 1, 失败: 9 })
    expect(Object.values(p.counts as Record<string, number>).reduce((a, b) => a + b, 0)).toBe(p.total)
    expect(p.total).toBe(19)
    expect(p.sensitive).toBe(2)
    expect(p.missing).toEqual(
      expect.arrayContaining([
        expect.objectContaining({ game: g.a.name, server: '火星服', rows: 1 }),
        expect.objectContaining({ game: 'NOPE', server: '', rows: 1 }),
      ]),
    )
    expect(p.ignoredColumns).toEqual([`乱填的列 · ${A}`])
    expect(JSON.stringify(p)).not.toContain('pw-new-1')
  })

  it('keeps purchase prices from a user without account.cost and does not compare them', async () => {
    const p = await ok(preview(clerk, mainFile()))
    const r5 = p.rows.find((r: any) => r.row === 5 && r.sheet === `${g.a.name}-填写`)
    expect(r5.status).toBe('无变化')
    const r7 = p.rows.find((r: any) => r.row === 7 && r.sheet === `${g.a.name}-填写`)
    expect(JSON.stringify(r7.conflict.targets)).not.toContain('costPrice')
    // Filling an account needs account.edit.
    const r4 = p.rows.find((r: any) => r.row === 4 && r.sheet === `${g.a.name}-填写`)
    expect(r4).toMatchObject({ status: '失败', message: '只能修改自己录入的账号' })
  })

  it('reads the outside tools by their own headers and sheets', async () => {
    const hst = book([
      {
        name: '其他',
        rows: [
          ['游戏', '游戏账号'],
          ['导入游戏甲', 'not-read'],
        ],
      },
      {
        name: '全部账号',
        rows: [
          ['自编码', '游戏', '厂商类型', '区服', '游戏账号', '密码', '实名状态', '库存状态'],
          ['H-1', '导入游戏甲', '苹果', '华东 / 一服', 'h-1', 'pw-h1', '可二次', '在库'],
          ['H-2', '导入游戏丙', '官服', null, 'h-2', 'pw-h2', '可二次', '回收中'],
        ],
      },
    ])
    const p = await ok(preview(dealer, hst, 'haoshangtong'))
    expect(p.rows.map((r: any) => [r.number, r.game, r.loginAccount, r.state, r.status, r.sheet])).toEqual([
      ['H-1', '导入游戏甲', 'h-1', '在库', '新建', undefined],
      ['H-2', '导入游戏丙', 'h-2', '回收中', '新建', undefined],
    ])
    expect(p.rows[0].accountType).toBe('苹果')
    expect(p.rows[1].server).toBe('官服')

    const dedao = book([
      {
        name: 'Sheet1',
        rows: [
          ['账号信息表'],
          ['原编号', '游戏名称', '账号类型', '区服', '账号', '密码', '实名', '状态', '神秘列'],
          ['D-1', '导入游戏甲', '安卓', '华东 / 一服', 'd-1', 'pw-d1', '可二次', '在售', 'x'],
        ],
      },
    ])
    const d = await ok(preview(dealer, dedao, 'dedao'))
    expect(d.rows.map((r: any) => [r.row, r.number, r.status])).toEqual([[3, 'D-1', '新建']])
    expect(d.ignoredColumns).toEqual(['神秘列'])

    const failures: [string, SheetSpec[], string][] = [
      ['haoshangtong', [{ name: '账号', rows: [['游戏', '游戏账号']] }], '只支持号商通导出的「全部账号」表，文件里没有这个工作表'],
      [
        'dedao',
        [
          {
            name: '表一',
            rows: [
              ['原编号', '游戏'],
              ['1', '导入游戏甲'],
            ],
          },
        ],
        '未找到必需的列：游戏账号（工作表「表一」）',
      ],
    ]
    for (const [source, sheets, message] of failures) {
      const r = await preview(dealer, book(sheets), source)
      expect([r.status, r.body.message]).toEqual([400, message])
    }
  })

  it('converts cell values as a table of cases', async () => {
    // [cells of a new row, expected status, expected message]
    const HEAD = ['游戏账号', '账号类型', '区服', '游戏密码', '实名状态', '回收价', '报价', '收号时间', 'UID', '账号备注']
    const base = ['', '安卓', '华东 / 一服', 'pw-x', '可二次', null, null, null, null, null] as Cell[]
    const cases: [Partial<Record<string, Cell>>, string, string][] = [
      [{ 回收价: '¥12.50' }, '新建', ''],
      [{ 回收价: '12,345.00' }, '新建', ''],
      [{ 回收价: 0.1 + 0.2 }, '新建', ''],
      [{ 回收价: -1 }, '失败', '回收价格式不正确，最多两位小数且不能为负数'],
      [{ 报价: '1.999' }, '失败', '报价格式不正确，最多两位小数且不能为负数'],
      [{ UID: 123456789012345 }, '新建', ''],
      [{ UID: 1.5 }, '失败', 'UID格式不正确'],
      [{ 收号时间: '2026/01/02 03:04' }, '新建', ''],
      [{ 收号时间: { date: '2026-01-02 03:04:00' } }, '新建', ''],
      [{ 收号时间: '昨天' }, '失败', '收号时间格式不正确'],
      [{ 实名状态: '随便' }, '失败', '实名状态无效'],
      [{ 账号类型: '塞班' }, '失败', '账号类型「塞班」不存在'],
      [{ 区服: '华东' }, '新建', ''],
    ]
    const rows = cases.map(([o], i) => HEAD.map((h, k) => (h === '游戏账号' ? `conv-${i}` : (o[h] ?? base[k]))))
    const p = await ok(preview(dealer, book([fillSheet(g.a, HEAD, rows)])))
    cases.forEach(([o, status, message], i) => {
      expect([JSON.stringify(o), p.rows[i].status, p.rows[i].message]).toEqual([JSON.stringify(o), status, message])
    })
    // Header aliases fold full-width characters, spaces and the required marks.
    const folded = book([
      fillSheet(
        g.a,
        ['游戏账号*', '账号类型（必填）', '区 服', '游戏密码', 'uid', '实名状态'],
        [['fold-1', '安卓', '华东 / 一服', 'pw', 'U', '可二次']],
      ),
    ])
    const f = await ok(preview(dealer, folded))
    expect([f.rows[0].status, f.ignoredColumns]).toEqual(['新建', []])
  })

  it('answers hostile and wrong files with a clear 400 and keeps answering', async () => {
    const cfb = Buffer.concat([Buffer.from('d0cf11e0a1b11ae1', 'hex'), Buffer.alloc(600)])
    const encrypted = Buffer.concat([cfb, Buffer.from('EncryptionInfo', 'utf16le'), Buffer.alloc(100)])
    const cases: [string, string, string][] = [
      [Buffer.from('just some text, not a workbook').toString('base64'), 'template', '文件内容无法读取，请确认是 Excel 文件'],
      [Buffer.alloc(5242881, 1).toString('base64'), 'template', '文件不能超过 5MB'],
      [cfb.toString('base64'), 'template', '该导入来源只支持 .xlsx 文件'],
      [encrypted.toString('base64'), 'dedao', '文件已加密，请取消密码后再导入'],
      ['%%%not base64%%%', 'template', '文件内容无法读取，请确认是 Excel 文件'],
      // One part that inflates past the cap of a part (80 MiB of blanks from a few hundred KiB).
      [
        zipOf(
          workbookParts(
            Buffer.concat([
              Buffer.from('<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'),
              Buffer.alloc(80 << 20, 0x20),
              Buffer.from('</sheetData></worksheet>'),
            ]),
          ),
        ),
        'template',
        '文件内容过大或已损坏',
      ],
      // Entities are never expanded: a DOCTYPE stops the reader.
      [
        zipOf(
          workbookParts(
            Buffer.from(
              '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">]><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&b;</t></is></c></row></sheetData></worksheet>',
            ),
          ),
        ),
        'template',
        '文件内容无法读取，请确认是 Excel 文件',
      ],
    ]
    for (const [data, source, message] of cases) {
      const r = await preview(dealer, data, source)
      expect([r.status, r.body.message]).toEqual([400, message])
    }
    // Random byte changes of a valid workbook: every answer is 200 or 400.
    const valid = Buffer.from(book([fillSheet(g.a, HEAD_A, [newA('mut-1'), newA('mut-2')])]), 'base64')
    const statuses = new Set<number>()
    for (let i = 0; i < 150; i++) {
      const bytes = Buffer.from(valid)
      for (let k = 0; k < 1 + (i % 8); k++) bytes[Math.floor(Math.random() * bytes.length)] = Math.floor(Math.random() * 256)
      statuses.add((await preview(dealer, bytes.toString('base64'))).status)
    }
    expect([...statuses].filter((s) => s !== 200 && s !== 400)).toEqual([])
    expect((await dealer.get('/auth/me')).status).toBe(200)
  })
})

describe('import commit', () => {
  it('applies resolutions, seals passwords, records provenance and answers counts that add up', async () => {
    const data = mainFile()
    const p = await ok(preview(dealer, data))
    const key = (row: number) => `${g.a.name}-填写:${row}`
    const resolutions = {
      [key(5)]: { action: 'overwrite' },
      [key(7)]: { action: 'keep', accountId: acc['multi-login'] },
      [key(8)]: { action: 'skip' },
    }
    const before = accountCount()
    const r = await ok(commit(dealer, data, resolutions))
    expect(r.counts).toEqual({ 新建: 4, 补全: 2, 覆盖: 1, 跳过: 3, 失败: 9 })
    expect(Object.values(r.counts as Record<string, number>).reduce((a, b) => a + b, 0)).toBe(p.total)
    expect(accountCount()).toBe(before + 4)

    const sources = await ok(dealer.get(`/game-accounts/${acc['exist-2']}/data-sources`))
    expect(sources.fields).toEqual(
      expect.arrayContaining([expect.objectContaining({ field: 'costPrice', value: '120.00', source: '导入（批量导入账号）' })]),
    )
    expect(sources.changes).toEqual(expect.arrayContaining([expect.objectContaining({ field: 'costPrice', reason: '导入覆盖' })]))
    const filled = await ok(dealer.get(`/game-accounts/${acc['multi-login']}`))
    expect(filled.account.uid).toBe('UM')

    const list = await ok(dealer.get('/game-accounts?statuses=all&q=new-1'))
    const created = list.items.find((i: any) => i.loginAccount === 'new-1')
    expect(created).toMatchObject({ status: '待上架', accountStatus: '正常', recoveryChannelId: 'ich1' })
    const revealed = await ok(dealer.post(`/game-accounts/${created.id}/credentials/reveal`, {}))
    expect(revealed.password).toBe('pw-new-1')
    const recovering = (await ok(dealer.get('/game-accounts?statuses=all&q=b-ok'))).items[0]
    expect(recovering).toMatchObject({ recoveryStatus: '回收中' })
    expect(recovering.stockedAt).toBeUndefined()

    // No clear copy of the password anywhere in the database.
    let dump: string
    if (testDatabase)
      dump = execFileSync('pg_dump', ['--data-only', testDatabase.replace(/^postgresql:/, 'postgres:')], {
        encoding: 'utf8',
        maxBuffer: 1 << 28,
      })
    else
      dump = readdirSync(svc.dataDir)
        .filter((f) => f.startsWith('orv.db'))
        .map((f) => readFileSync(join(svc.dataDir, f)).toString('latin1'))
        .join('')
    expect(dump).not.toContain('pw-new-1')
    const log = dbExec(svc, "SELECT action FROM operation_logs WHERE action LIKE '导入账号%' ORDER BY created_at DESC LIMIT 1", {
      settle: false,
    })
    expect(log.trim()).toBe('导入账号（批量导入账号）：新建 4，补全 2，覆盖 1，跳过 3，失败 9')

    // The same commit again: the same answer, nothing written.
    const again = await ok(commit(dealer, data, resolutions))
    expect([again.counts, accountCount()]).toEqual([r.counts, before + 4])
    // An unresolved conflict and a target outside the row's matches fail their rows.
    const other = book([fillSheet(g.a, HEAD_A, [rowA({ 来源编号: 'SRC-R', 游戏账号: 'exist-3' }), newA('dup-x'), newA('dup-x')])])
    const op = await ok(preview(dealer, other))
    expect(op.rows.map((x: any) => x.status)).toEqual(['待关联', '新建', '冲突'])
    const oc = await ok(commit(dealer, other, { ':3': { action: 'keep', accountId: acc['exist-1'] } }))
    expect(oc.counts).toEqual({ 新建: 1, 补全: 0, 覆盖: 0, 跳过: 0, 失败: 2 })
  })

  it('writes a file whole or not at all', async () => {
    const HEAD = ['游戏账号', '区服', '游戏密码', '实名状态']
    const rows = Array.from({ length: 60 }, (_, i) => [`atom-${i}`, '官服', 'pw', '可二次'])
    const data = book([fillSheet(g.c, HEAD, rows)])
    const base = accountCount()
    const limit = base + 49
    if (testDatabase)
      dbExec(
        svc,
        `CREATE FUNCTION import_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF (SELECT COUNT(*) FROM game_accounts WHERE tenant_id = '${tenantId}') >= ${limit} THEN RAISE EXCEPTION 'boom'; END IF; RETURN NEW; END $$; CREATE TRIGGER import_boom BEFORE INSERT ON game_accounts FOR EACH ROW EXECUTE FUNCTION import_boom()`,
        { settle: false },
      )
    else
      dbExec(
        svc,
        `CREATE TRIGGER import_boom BEFORE INSERT ON game_accounts WHEN (SELECT COUNT(*) FROM game_accounts WHERE tenant_id = '${tenantId}') >= ${limit} BEGIN SELECT RAISE(ABORT, 'boom'); END`,
        { settle: false },
      )
    const r = await commit(dealer, data)
    dbExec(svc, testDatabase ? 'DROP TRIGGER import_boom ON game_accounts; DROP FUNCTION import_boom()' : 'DROP TRIGGER import_boom', {
      settle: false,
    })
    expect(r.status).toBeGreaterThanOrEqual(400)
    expect(accountCount()).toBe(base)
    // After the failure the tenant's slot is free again and the same file goes in.
    expect((await ok(commit(dealer, data))).counts['新建']).toBe(60)
  })

  it('writes a commit sent twice at once once, and refuses another file while one runs', async () => {
    const HEAD = ['游戏账号', '区服', '游戏密码', '实名状态']
    const data = book([
      fillSheet(
        g.c,
        HEAD,
        Array.from({ length: 5 }, (_, i) => [`twice-${i}`, '官服', 'pw', '可二次']),
      ),
    ])
    const base = accountCount()
    const [a, b] = await Promise.all([ok(commit(dealer, data)), ok(commit(dealer, data))])
    expect(a.counts).toEqual(b.counts)
    expect(a.counts['新建']).toBe(5)
    expect(accountCount()).toBe(base + 5)

    const big = book([
      fillSheet(
        g.c,
        HEAD,
        Array.from({ length: 4000 }, (_, i) => [`big-${i}`, '官服', 'pw', '可二次']),
      ),
    ])
    const small = book([fillSheet(g.c, HEAD, [['small-1', '官服', 'pw', '可二次']])])
    const running = commit(dealer, big)
    let refused: any
    for (let i = 0; i < 100 && !refused; i++) {
      await new Promise((r) => setTimeout(r, 20))
      const state = dbExec(svc, `SELECT COUNT(*) FROM account_import_runs WHERE tenant_id = '${tenantId}' AND state = 'running'`, {
        settle: false,
      })
      if (state.trim() === '1') refused = await commit(dealer, small)
    }
    expect([refused?.status, refused?.body.message]).toEqual([409, '另一个导入正在进行，请稍后再试'])
    expect((await ok(running)).counts['新建']).toBe(4000)
  })
})
