// Account issues that need more than a click: suspected duplicates found by the sweep and
// resolved by merging or confirming them distinct, the manual correction of a conflicting
// value, undoing a wrong product link, and linking (or creating an account from) an
// unmatched product or import row.
import { randomBytes } from 'node:crypto'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sqlText } from './harness'
import { account, act, footprint, listing, newKey, nowIso, ok, sql, startWorld, type World } from './trading-fixture'

let w: World

beforeAll(async () => {
  w = await startWorld()
  sql(
    w.svc,
    `INSERT INTO game_servers (id, game_id, parent_id, name, code, enabled, selectable, sort_order, created_at, updated_at) VALUES
       ('srv-ok-${w.gameId}', ${sqlText(w.gameId)}, '', '一区', 's1-${w.gameId}', 1, 1, 0, ${sqlText(nowIso())}, ${sqlText(nowIso())}),
       ('srv-off-${w.gameId}', ${sqlText(w.gameId)}, '', '二区', 's2-${w.gameId}', 1, 0, 0, ${sqlText(nowIso())}, ${sqlText(nowIso())})`,
  )
  sql(
    w.svc,
    `INSERT INTO game_account_types (game_id, code, name, enabled, sort_order) VALUES
       (${sqlText(w.gameId)}, 'qq', 'QQ', 1, 0), (${sqlText(w.gameId)}, 'old', '旧类型', 0, 1)`,
  )
})

afterAll(async () => {
  await w?.svc.cleanup()
})

const q = sqlText
const one = (text: string) => sql(w.svc, text)
const openTypes = (accountId: string) => JSON.parse(one(`SELECT organize_types FROM game_accounts WHERE id = ${q(accountId)}`)) as string[]

/** An issue row as a synchronisation or an import leaves it. */
function seedIssue(type: string, cols: Record<string, string>): string {
  const id = `I${randomBytes(6).toString('hex')}`
  const all: Record<string, string> = { account_id: '', origin: 'sync', ...cols }
  const names = Object.keys(all)
  one(
    `INSERT INTO account_issues (id, tenant_id, type, status, dedup_key, created_at, updated_at, ${names.join(', ')})
     VALUES (${q(id)}, ${q(w.tenantId)}, ${q(type)}, 'open', ${q(id)}, ${q(nowIso())}, ${q(nowIso())}, ${names.map((n) => q(all[n])).join(', ')})`,
  )
  return id
}

const issueRow = (id: string) => one(`SELECT status, resolution FROM account_issues WHERE id = ${q(id)}`)

/** Accounts sharing one game login, oldest first. */
function group(n: number, seeds: Array<Parameters<typeof account>[1]> = []) {
  const login = `dup_${randomBytes(4).toString('hex')}`
  const out = []
  for (let i = 0; i < n; i += 1) {
    const a = account(w, { status: '已售出', ...seeds[i], login })
    one(`UPDATE game_accounts SET created_at = '2026-0${i + 1}-01T00:00:00.000Z' WHERE id = ${q(a.id)}`)
    out.push(a)
  }
  return { login, accounts: out }
}

const duplicateIssue = (login: string) =>
  one(
    `SELECT id FROM account_issues WHERE tenant_id = ${q(w.tenantId)} AND type = '疑似重复' AND group_key = ${q(`${w.gameId}|${login}`)} AND status = 'open'`,
  )

describe('issue list', () => {
  it('filters by game, missing field, platform, data source and stock state', async () => {
    const tag = randomBytes(3).toString('hex')
    const manual = account(w, { status: '待上架' })
    const synced = account(w, { status: '已上架' })
    one(`UPDATE game_accounts SET data_source = 'sync' WHERE id = ${q(synced.id)}`)
    seedIssue('待补录', { account_id: manual.id, fields: '["acquiredAt"]', external_code: `F-${tag}-1` })
    seedIssue('待补录', { account_id: synced.id, fields: '["costPrice"]', external_code: `F-${tag}-2` })
    seedIssue('待关联', { channel: 'panzhi', store_id: w.stores.b, external_code: `F-${tag}-3`, game_id: w.gameId })
    seedIssue('待关联', { channel: 'pangxie', store_id: w.stores.a, external_code: `F-${tag}-4`, game_id: w.gameId })
    const cases: Array<[string, string[]]> = [
      ['type=待补录&field=costPrice', [`F-${tag}-2`]],
      ['type=待补录&field=acquiredAt', [`F-${tag}-1`]],
      ['type=待补录&source=sync', [`F-${tag}-2`]],
      ['type=待补录&source=manual', [`F-${tag}-1`]],
      ['type=待补录&accountState=待上架', [`F-${tag}-1`]],
      ['type=待关联&channel=panzhi', [`F-${tag}-3`]],
      [`type=待关联&gameId=${w.gameId}`, [`F-${tag}-4`, `F-${tag}-3`]],
      ['type=待关联&gameId=nope', []],
    ]
    for (const [query, codes] of cases) {
      const page = await ok(w.dealer.get(`/account-issues?status=open&q=F-${tag}&${query}`))
      expect([query, page.items.map((i: any) => i.externalCode).sort()]).toEqual([query, [...codes].sort()])
    }
    const bad = await w.dealer.get('/account-issues?field=notes')
    expect([bad.status, bad.body.message]).toEqual([400, '缺失字段无效'])
  })
})

describe('疑似重复', () => {
  it('is found per group, read with its accounts, and stays quiet once confirmed distinct until the group changes', async () => {
    const { login, accounts } = group(2, [{ status: '已售出' }, { status: '待上架', costCents: 1200 }])
    const [sold, stock] = accounts
    one(
      `INSERT INTO account_sales (id, tenant_id, account_id, sold_at, created_at, updated_at, status) VALUES
         ('S${sold.id}', ${q(w.tenantId)}, ${q(sold.id)}, ${q(nowIso())}, ${q(nowIso())}, ${q(nowIso())}, '已完成')`,
    )
    await w.svc.runJobs()
    const id = duplicateIssue(login)
    expect(id).not.toBe('')
    expect([openTypes(sold.id), openTypes(stock.id)]).toEqual([['疑似重复'], ['疑似重复']])
    // Read in the scope of either account, with the group's accounts.
    const page = await ok(w.dealer.get(`/account-issues?accountId=${stock.id}&type=疑似重复&status=open`))
    expect(page.total).toBe(1)
    expect(page.items[0].accounts.map((a: any) => [a.number, a.cycle, a.salesCount, a.costPrice ?? null, a.status])).toEqual([
      [sold.number, 1, 1, null, '已售出'],
      [stock.number, 2, 0, '12.00', '待上架'],
    ])
    expect(page.items[0].basis).toBe('同游戏、同游戏账号')
    expect((await ok(w.dealer.get(`/account-issues/summary?accountId=${sold.id}`))).counts).toEqual({ 疑似重复: 1 })

    const distinct = await ok(w.dealer.post(`/account-issues/${id}/distinct`, {}))
    expect(distinct.status).toBe('已处理')
    await w.svc.runJobs()
    expect(duplicateIssue(login)).toBe('')
    expect(openTypes(stock.id)).toEqual([])
    // A third account joins: the changed group is listed again.
    const third = account(w, { status: '已售出', login })
    await w.svc.runJobs()
    expect(duplicateIssue(login)).not.toBe('')
    // Fewer than two non-void accounts: it closes by itself.
    one(`UPDATE game_accounts SET account_status = '作废号' WHERE id IN (${q(sold.id)}, ${q(third.id)})`)
    const again = duplicateIssue(login)
    await w.svc.runJobs()
    expect(issueRow(again)).toBe('resolved|auto')
    expect(openTypes(stock.id)).toEqual([])
  })

  it('merges a group into the primary with its surviving values, keeping a snapshot', async () => {
    const { login, accounts } = group(3, [
      { status: '待上架' },
      { status: '已售出', costCents: 5000, acquiredAt: '2025-05-05T00:00:00.000Z' },
      { status: '已售出', costCents: 7000, acquiredAt: '2025-06-06T00:00:00.000Z' },
    ])
    const [primary, second, third] = accounts
    one(`UPDATE game_accounts SET real_name_status = '可二次', password_sealed = 'sealed-2' WHERE id = ${q(second.id)}`)
    const moved = listing(w, second.id, w.stores.a, { state: '已售出' })
    one(
      `INSERT INTO account_sales (id, tenant_id, account_id, listing_id, sold_at, created_at, updated_at, status) VALUES
         ('S${second.id}', ${q(w.tenantId)}, ${q(second.id)}, ${q(moved)}, ${q(nowIso())}, ${q(nowIso())}, ${q(nowIso())}, '已完成')`,
    )
    one(
      `INSERT INTO settlements (id, tenant_id, kind, order_id, amount_cents, at) VALUES
         ('R${second.id}', ${q(w.tenantId)}, 'recovery', ${q(second.id)}, 5000, ${q(nowIso())})`,
    )
    for (const [sid, acc, purpose] of [
      [`C1${primary.id}`, primary.id, 'cover'],
      [`C2${second.id}`, second.id, 'cover'],
      [`D2${second.id}`, second.id, 'product_detail'],
    ])
      one(
        `INSERT INTO account_screenshots (id, tenant_id, account_id, purpose, sort_index, mime_type, byte_size, sha256, data, created_at)
         VALUES (${q(sid)}, ${q(w.tenantId)}, ${q(acc)}, ${q(purpose)}, 0, 'image/png', 1, 'x', 'eA==', ${q(nowIso())})`,
      )
    await w.svc.runJobs()
    const id = duplicateIssue(login)

    // Refusals change nothing.
    const before = footprint(w, primary.id)
    const outsider = account(w, {})
    for (const [body, status, message] of [
      [{ primaryId: outsider.id }, 400, '主账号须为组内未作废的账号'],
      [{ primaryId: primary.id, values: { costPrice: outsider.id } }, 400, '保留值的账号须在组内'],
      [{ primaryId: primary.id, values: { notes: second.id } }, 400, '不能选择保留「notes」的值'],
    ] as const) {
      const r = await w.dealer.post(`/account-issues/${id}/merge`, body)
      expect([r.status, r.body.message]).toEqual([status, message])
    }
    // One login is in stock once: the primary steps aside while the third is on sale.
    one(`UPDATE game_accounts SET status = '已售出' WHERE id = ${q(primary.id)}`)
    one(`UPDATE game_accounts SET status = '售后中' WHERE id = ${q(third.id)}`)
    const selling = await w.dealer.post(`/account-issues/${id}/merge`, { primaryId: primary.id })
    expect([selling.status, selling.body.message]).toEqual([409, `账号 ${third.number} 出售中或售后中，不能合并`])
    one(`UPDATE game_accounts SET status = '已售出' WHERE id = ${q(third.id)}`)
    one(`UPDATE game_accounts SET status = '待上架' WHERE id = ${q(primary.id)}`)
    expect(footprint(w, primary.id)).toEqual(before)

    const merged = await ok(w.dealer.post(`/account-issues/${id}/merge`, { primaryId: primary.id, values: { acquiredAt: third.id } }))
    expect(merged.status).toBe('已处理')
    // Cost: the primary has none, the first account with one survives; the chosen stock time survives.
    expect(one(`SELECT cost_cents, acquired_at, real_name_status, password_sealed FROM game_accounts WHERE id = ${q(primary.id)}`)).toBe(
      '5000|2025-06-06T00:00:00.000Z|可二次|sealed-2',
    )
    expect(one(`SELECT account_id FROM account_listings WHERE id = ${q(moved)}`)).toBe(primary.id)
    expect(one(`SELECT account_id FROM account_sales WHERE id = ${q('S' + second.id)}`)).toBe(primary.id)
    expect(one(`SELECT order_id FROM settlements WHERE id = ${q('R' + second.id)}`)).toBe(second.id)
    expect(
      one(`SELECT id || ':' || purpose FROM account_screenshots WHERE account_id = ${q(primary.id)} ORDER BY sort_index`).split('\n'),
    ).toEqual([`C1${primary.id}:cover`, `C2${second.id}:product_detail`, `D2${second.id}:product_detail`])
    for (const o of [second, third])
      expect(one(`SELECT account_status, void_source, merged_into, void_reason FROM game_accounts WHERE id = ${q(o.id)}`)).toBe(
        `作废号|merge|${primary.id}|合并到 ${primary.number}`,
      )
    const snapshot = JSON.parse(one(`SELECT snapshot FROM account_merge_snapshots WHERE primary_id = ${q(primary.id)}`))
    expect(snapshot.map((s: any) => [s.account.id, s.saleIds.length, s.account.password_sealed])).toEqual([
      [primary.id, 0, null],
      [second.id, 1, 'sealed'],
      [third.id, 0, null],
    ])
    expect(issueRow(id)).toBe('resolved|merge')
    expect(openTypes(primary.id)).toEqual([])
    const restore = await act(w.dealer, second.id, 'void-restore', { reason: '误操作' }, newKey())
    expect(restore.status).toBe(409)
    // A group reduced to one account cannot be merged.
    const { login: pairLogin, accounts: pair } = group(2, [{ status: '已售出' }, { status: '待上架' }])
    await w.svc.runJobs()
    const pairIssue = duplicateIssue(pairLogin)
    one(`UPDATE game_accounts SET account_status = '作废号' WHERE id = ${q(pair[0].id)}`)
    const lonely = await w.dealer.post(`/account-issues/${pairIssue}/merge`, { primaryId: pair[1].id })
    expect([lonely.status, lonely.body.message]).toEqual([409, '至少需要两个账号才能合并'])
  })
})

describe('手动修正', () => {
  it('checks the value per field and writes it with a manual source', async () => {
    const a = account(w, { status: '待上架' })
    const taken = account(w, { status: '待上架' })
    const login = one(`SELECT login_account FROM game_accounts WHERE id = ${q(taken.id)}`)
    const cases: Array<[string, string, number, string]> = [
      ['costPrice', '', 400, '请填写回收价'],
      ['costPrice', '1.234', 400, '金额最多两位小数'],
      ['acquiredAt', '昨天', 400, '入库时间格式不正确'],
      ['serverId', `srv-off-${w.gameId}`, 400, '区服不存在或不可选'],
      ['accountType', 'old', 400, '账号类型不存在或已停用'],
      ['loginAccount', login, 409, `该游戏账号已在库，编码 ${taken.number}（待上架），不能重复录入`],
      ['uid', '  ', 400, '请填写修正后的值'],
      ['status', '已售出', 409, '该字段不能手动修正'],
      ['realNameStatus', '可二次', 409, '该字段不能手动修正'],
      ['gameAttributes.level', '10', 409, '该字段不能手动修正'],
      ['costPrice', '12.5', 200, ''],
      ['acquiredAt', '2026-03-04T05:06:07+08:00', 200, ''],
      ['serverId', `srv-ok-${w.gameId}`, 200, ''],
      ['accountType', 'qq', 200, ''],
      ['loginAccount', 'Fixed_Login', 200, ''],
      ['uid', 'U-100', 200, ''],
    ]
    for (const [field, value, status, message] of cases) {
      const id = seedIssue('信息冲突', { account_id: a.id, field, field_label: field, source_value: 'x', channel: 'pangxie' })
      const r = await w.dealer.post(`/account-issues/${id}/correct`, { value })
      expect([field, value, r.status, r.body.message ?? '']).toEqual([field, value, status, message])
      expect(issueRow(id)).toBe(status === 200 ? 'resolved|correct' : 'open|')
    }
    expect(
      one(
        `SELECT cost_cents, acquired_at, server_id, account_type, login_account, login_norm, uid FROM game_accounts WHERE id = ${q(a.id)}`,
      ),
    ).toBe(`1250|2026-03-03T21:06:07.000Z|srv-ok-${w.gameId}|qq|Fixed_Login|fixed_login|U-100`)
    expect(one(`SELECT COUNT(*) FROM account_field_sources WHERE account_id = ${q(a.id)} AND source = 'manual'`)).toBe('6')
  })
})

describe('采纳', () => {
  it('adopts a money, time, account-type or server value only when this system knows it', async () => {
    const a = account(w, { status: '待上架' })
    const cases: Array<[string, string, number, string]> = [
      ['costPrice', 'abc', 409, '来源值不是有效的金额，请手动修正'],
      ['acquiredAt', '2099-01-01T00:00:00Z', 409, '来源值不是有效的入库时间，请手动修正'],
      ['accountType', '微信', 409, '本系统没有这个账号类型，请手动修正'],
      ['accountType', '旧类型', 409, '本系统没有这个账号类型，请手动修正'],
      ['serverId', '二区', 409, '本系统没有这个区服，请手动修正'],
      ['costPrice', '88.5', 200, ''],
      ['acquiredAt', '2025-02-03T04:05:06Z', 200, ''],
      ['accountType', 'QQ', 200, ''],
      ['serverId', '一区', 200, ''],
    ]
    for (const [field, value, status, message] of cases) {
      const id = seedIssue('信息冲突', { account_id: a.id, field, field_label: field, source_value: value, channel: 'panzhi' })
      const r = await w.dealer.post(`/account-issues/${id}/adopt`, {})
      expect([field, value, r.status, r.body.message ?? '']).toEqual([field, value, status, message])
    }
    expect(one(`SELECT cost_cents, acquired_at, account_type, server_id FROM game_accounts WHERE id = ${q(a.id)}`)).toBe(
      `8850|2025-02-03T04:05:06.000Z|qq|srv-ok-${w.gameId}`,
    )
    expect(one(`SELECT COUNT(*) FROM account_field_sources WHERE account_id = ${q(a.id)} AND source = 'panzhi'`)).toBe('4')
  })
})

describe('解除关联', () => {
  it('withdraws the listing and lists the product as unmatched, unless it came from Excel or was sold', async () => {
    const a = account(w, { status: '已上架' })
    const l = listing(w, a.id, w.stores.a, { externalId: `P-${a.id}` })
    const conflict = (extra: Record<string, string> = {}) =>
      seedIssue('信息冲突', {
        account_id: a.id,
        field: 'loginAccount',
        store_id: w.stores.a,
        external_id: `P-${a.id}`,
        external_code: `SN-P-${a.id}`,
        channel: 'pangxie',
        game_id: w.gameId,
        ...extra,
      })
    const excel = conflict({ channel: 'excel', source_kind: 'excel', store_id: '', external_id: '' })
    const r1 = await w.dealer.post(`/account-issues/${excel}/unlink`, {})
    expect([r1.status, r1.body.message]).toEqual([409, 'Excel 导入的记录不能解除关联'])
    const id = conflict()
    one(
      `INSERT INTO account_sales (id, tenant_id, account_id, listing_id, sold_at, created_at, updated_at, status) VALUES
         ('S${l}', ${q(w.tenantId)}, ${q(a.id)}, ${q(l)}, ${q(nowIso())}, ${q(nowIso())}, ${q(nowIso())}, '已完成')`,
    )
    const r2 = await w.dealer.post(`/account-issues/${id}/unlink`, {})
    expect([r2.status, r2.body.message]).toEqual([409, '有销售记录的不能解除'])
    one(`UPDATE account_sales SET status = '已取消' WHERE id = ${q('S' + l)}`)
    await ok(w.dealer.post(`/account-issues/${id}/unlink`, {}))
    expect(issueRow(id)).toBe('resolved|unlink')
    expect(
      one(`SELECT withdraw_reason, unlinked_at IS NOT NULL, withdrawn_at IS NOT NULL FROM account_listings WHERE id = ${q(l)}`),
    ).toMatch(/^账号整理：解除关联\|(1|t)\|(1|t)$/)
    expect(one(`SELECT status FROM game_accounts WHERE id = ${q(a.id)}`)).toBe('待上架')
    expect(
      one(
        `SELECT account_id || '|' || store_id || '|' || external_code FROM account_issues WHERE type = '待关联' AND external_id = ${q(`P-${a.id}`)} AND status = 'open'`,
      ),
    ).toBe(`|${w.stores.a}|SN-P-${a.id}`)
  })
})

describe('关联和新建', () => {
  const product = (extra: Record<string, string> = {}) =>
    seedIssue('待关联', {
      store_id: w.stores.a,
      store_name: '螃蟹一店',
      channel: 'pangxie',
      channel_name: '螃蟹',
      external_id: `PX${randomBytes(3).toString('hex')}`,
      external_code: 'SN-1',
      platform_status: '在售',
      platform_price: '88.00',
      game_id: w.gameId,
      ...extra,
    })
  const importRow = (source: Record<string, string>, extra: Record<string, string> = {}) =>
    seedIssue('待关联', {
      channel: 'excel',
      source_kind: 'excel',
      origin: 'import',
      external_code: 'R-7',
      game_id: w.gameId,
      source: JSON.stringify(source),
      ...extra,
    })

  it('links a platform product to an account of the game', async () => {
    const voided = account(w, { accountStatus: '作废号' })
    const live = account(w, { status: '已上架' })
    listing(w, live.id, w.stores.a)
    const target = account(w, { status: '待上架' })
    const otherGame = (
      await ok(
        w.operator.post('/games', {
          name: '别的游戏',
          code: `BG${randomBytes(2).toString('hex').toUpperCase()}`,
          vendor: '',
          enabled: true,
          iconUrl: '',
          coverUrl: '',
          fieldSettings: {},
        }),
      )
    ).id
    const stranger = account(w, {})
    one(`UPDATE game_accounts SET game_id = ${q(otherGame)} WHERE id = ${q(stranger.id)}`)
    const foreign = account(w, { tenantId: w.other.tenantId })
    const id = product()
    for (const [accountId, status, message] of [
      ['', 400, '请选择账号'],
      [foreign.id, 404, '账号不存在或已被删除'],
      [voided.id, 409, '作废号不能关联'],
      [stranger.id, 409, '所选账号不是该游戏的账号'],
      [live.id, 409, '该账号在这个店铺已有在售商品'],
    ] as const) {
      const r = await w.dealer.post(`/account-issues/${id}/link`, { accountId })
      expect([r.status, r.body.message]).toEqual([status, message])
    }
    expect(issueRow(id)).toBe('open|')
    await ok(w.dealer.post(`/account-issues/${id}/link`, { accountId: target.id }))
    expect(issueRow(id)).toBe('resolved|link')
    expect(
      one(`SELECT store_id, external_code, state, review_result, platform_price FROM account_listings WHERE account_id = ${q(target.id)}`),
    ).toBe(`${w.stores.a}|SN-1|上架中|审核通过|88.00`)
    expect(one(`SELECT status FROM game_accounts WHERE id = ${q(target.id)}`)).toBe('已上架')
  })

  it('links an import row by filling only empty fields and raising a conflict for a differing login', async () => {
    const a = account(w, { status: '待上架' })
    const id = importRow({ code: 'R-7', gameAccount: 'someone_else', price: '66', title: '导入标题' })
    await ok(w.dealer.post(`/account-issues/${id}/link`, { accountId: a.id }))
    expect(one(`SELECT product_title, selling_cents FROM game_accounts WHERE id = ${q(a.id)}`)).toBe('导入标题|6600')
    expect(
      one(
        `SELECT field, source_value, channel FROM account_issues WHERE account_id = ${q(a.id)} AND type = '信息冲突' AND status = 'open'`,
      ),
    ).toBe('loginAccount|someone_else|excel')
    const unlink = await w.dealer.post(
      `/account-issues/${one(`SELECT id FROM account_issues WHERE account_id = ${q(a.id)} AND type = '信息冲突'`)}/unlink`,
      {},
    )
    expect([unlink.status, unlink.body.message]).toEqual([409, 'Excel 导入的记录不能解除关联'])
  })

  it('creates an account from a complete import row only', async () => {
    const taken = account(w, { status: '待上架' })
    const takenLogin = one(`SELECT login_account FROM game_accounts WHERE id = ${q(taken.id)}`)
    const cases: Array<[string, number, string]> = [
      [product(), 409, '只有导入记录可以新建账号'],
      [importRow({ code: 'R-8', gameAccount: '' }), 400, '资料不全，新建失败：缺游戏账号'],
      [importRow({ code: 'R-9', gameAccount: 'x' }, { game_id: '' }), 400, '资料不全，新建失败：缺游戏'],
      [importRow({ code: 'R-10', gameAccount: takenLogin }), 409, `该游戏账号已在库，编码 ${taken.number}（待上架），不能重复录入`],
    ]
    for (const [id, status, message] of cases) {
      const r = await w.dealer.post(`/account-issues/${id}/create`, {})
      expect([r.status, r.body.message]).toEqual([status, message])
    }
    const fresh = `new_${randomBytes(3).toString('hex')}`
    const id = importRow({ code: 'R-11', gameAccount: fresh, price: '12.5', title: '新号' })
    await ok(w.dealer.post(`/account-issues/${id}/create`, {}))
    expect(issueRow(id)).toBe('resolved|create')
    expect(
      one(
        `SELECT a.login_account, a.selling_cents, a.product_title FROM game_accounts a JOIN account_issues x ON x.account_id = a.id WHERE x.id = ${q(id)}`,
      ),
    ).toBe(`${fresh}|1250|新号`)
  })

  it('refuses resolutions an issue type does not take', async () => {
    const a = account(w, {})
    for (const [type, action] of [
      ['待补录', 'merge'],
      ['改价未同步', 'correct'],
      ['多店在售', 'link'],
      ['疑似重复', 'unlink'],
      ['信息冲突', 'create'],
    ]) {
      const id = seedIssue(type, { account_id: a.id })
      const r = await w.dealer.post(`/account-issues/${id}/${action}`, {})
      expect([type, action, r.status, r.body.message]).toEqual([type, action, 409, '该事项不支持此处理方式'])
    }
  })
})
