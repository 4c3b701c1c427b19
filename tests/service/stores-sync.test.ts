// Inventory synchronisation against the stand-in: a store whose products cover
// the matching decisions, run by the service's own runners; the summary, the
// listings, the issues, the withdrawal of a sold account from another store,
// and the start rules.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from './harness'
import { startMarket, type Market } from './market'

let svc: Service
let market: Market
let operator: Client
let dealer: Client
let tenantId: string
let gameId: string
let otherGameId: string

const sql = (text: string) => dbExec(svc, text, { settle: false }).trim()
const now = () => new Date().toISOString()
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

async function ok<T = any>(res: Promise<{ status: number; body: any; text: string }>, status = 200): Promise<T> {
  const r = await res
  if (r.status !== status) throw new Error(`expected ${status}, got ${r.status}: ${r.text}`)
  return r.body
}

async function importStore(account: string, storeName: string) {
  const { cookieHeader } = await market.session('pangxie', account)
  const curl = `curl '${market.urls.pangxie}/seller' -H 'cookie: ${cookieHeader}'`
  return ok(
    dealer.postEncrypted('/channel-accounts/session-import', {
      accountType: 'merchant',
      channelCode: 'pangxie',
      curl,
      dryRun: false,
      loginAccount: '',
      storeName,
    }),
    201,
  )
}

function account(id: string, number: string, login: string, game = gameId, status = '待上架', type = '') {
  sql(
    `INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm, selling_cents, status, account_type)
     VALUES (${sqlText(id)}, ${sqlText(tenantId)}, ${sqlText(number)}, ${Math.floor(Math.random() * 1e9)}, ${sqlText(now())}, ${sqlText(now())}, ${sqlText(game)}, ${sqlText(login)}, ${sqlText(login.toLowerCase())}, 10000, ${sqlText(status)}, ${sqlText(type)})`,
  )
}

async function finished(taskId: string) {
  const end = Date.now() + 30_000
  for (;;) {
    const [status, summary, error] = sql(`SELECT status, summary, error FROM platform_tasks WHERE id = ${sqlText(taskId)}`).split('|')
    if (!['排队', '执行中'].includes(status) || Date.now() > end) return { status, summary: summary ? JSON.parse(summary) : {}, error }
    await sleep(100)
  }
}

beforeAll(async () => {
  market = await startMarket({
    seed: {
      sellers: [
        { platform: 'pangxie', account: 'px_u', password: 'p3', identity: 'merchant', userId: 'PX903' },
        { platform: 'pangxie', account: 'px_s', password: 'p1', identity: 'merchant', userId: 'PX901' },
        { platform: 'pangxie', account: 'px_t', password: 'p2', identity: 'merchant', userId: 'PX902' },
      ],
      games: {
        pangxie: [
          { id: '101', name: '星海远征' },
          { id: '102', name: '未映射游戏' },
        ],
      },
    },
  })
  svc = await startService({
    args: [
      '--platform-requests',
      'direct',
      '--platform-url',
      `pangxie=${market.urls.pangxie}`,
      '--platform-url',
      `panzhi=${market.urls.panzhi}`,
    ],
  })
  operator = (await signInOperator(svc)).client
  const boss = await registerTenant(svc, operator)
  dealer = boss.client
  tenantId = boss.tenantId
  const game = async (name: string, code: string) =>
    (await ok(operator.post('/games', { name, code, vendor: '', enabled: true, iconUrl: '', coverUrl: '', fieldSettings: {} })))
      .id as string
  gameId = await game('星海远征', 'XHYZ')
  otherGameId = await game('别的游戏', 'BDYX')
  sql(
    `INSERT INTO platform_games (id, platform_game_id, name, status, game_id, created_at, updated_at) VALUES ('PG101', '101', '星海远征', 'adapted', ${sqlText(gameId)}, ${sqlText(now())}, ${sqlText(now())})`,
  )
})

afterAll(async () => {
  await svc?.cleanup()
  await market?.stop()
})

describe('inventory synchronisation', () => {
  it('matches products to accounts, updates listings, raises issues and withdraws sold accounts elsewhere', async () => {
    const store = await importStore('px_s', '同步店')
    const second = await importStore('px_t', '二店')
    // Accounts of the tenant.
    account('A1', 'N1', 'login1')
    account('A2', 'N2', 'login2', gameId, '待上架', 'QQ')
    account('A3', 'N3', 'login3', gameId, '待上架', 'QQ')
    account('A4', 'N4', 'login4', gameId, '出售中')
    account('A5', 'N5', 'login5', otherGameId)
    account('A6', 'N6', 'shared')
    account('A7', 'N7', 'login7')
    account('A8', 'N8', 'login8')
    account('A9', 'N9', 'login9')
    const seeded = await market.call('POST', '/products', {
      platform: 'pangxie',
      account: 'px_s',
      products: [
        { gameId: '101', title: '已关联', price: '120.00', views: 7, favorites: 2 }, // by product id
        { gameId: '101', title: '商家编码', merchantCode: 'N2', gameAccount: 'login2', accountType: 'wx' }, // by merchant code, type conflict
        { gameId: '101', title: '账号不符', merchantCode: 'N3', gameAccount: 'other-login', accountType: 'qq' }, // linked, login conflict
        { gameId: '101', title: '已卖出', merchantCode: 'N4', gameAccount: 'login4', state: '已售出' }, // sold here, listed on the second store
        { gameId: '101', title: '别的游戏', merchantCode: 'N5' }, // merchant code of another game: 待关联
        { gameId: '101', title: '无候选', merchantCode: 'ZZZ' }, // unmatched
        { gameId: '101', title: '按游戏账号', gameAccount: 'SHARED' }, // by login within the game
        { gameId: '102', title: '未映射', gameAccount: 'login7' }, // unmapped game: no login match
        { gameId: '101', title: '其他店铺的商品' }, // a product id another store of the tenant holds
        { gameId: '101', title: '撤下后在售' }, // withdrawn here, still on sale on the platform
        { gameId: '101', title: '两店在售', merchantCode: 'N8' }, // newly linked while on sale in the second store too
      ],
    })
    const ids = seeded.body.products.map((p: any) => p.id as string)
    sql(
      `INSERT INTO account_listings (id, tenant_id, account_id, store_id, external_id, state, created_at) VALUES ('L1', ${sqlText(tenantId)}, 'A1', ${sqlText(store.id)}, ${sqlText(ids[0])}, '待审核', ${sqlText(now())});
       INSERT INTO account_listings (id, tenant_id, account_id, store_id, external_id, state, created_at) VALUES ('L4', ${sqlText(tenantId)}, 'A4', ${sqlText(second.id)}, 'P-ELSEWHERE', '上架中', ${sqlText(now())});
       INSERT INTO account_listings (id, tenant_id, account_id, store_id, external_id, state, created_at) VALUES ('LB', ${sqlText(tenantId)}, 'A7', ${sqlText(second.id)}, ${sqlText(ids[8])}, '上架中', ${sqlText(now())});
       INSERT INTO account_listings (id, tenant_id, account_id, store_id, external_id, state, withdrawn_at, reason, created_at) VALUES ('L9', ${sqlText(tenantId)}, 'A9', ${sqlText(store.id)}, ${sqlText(ids[9])}, '已撤下', ${sqlText(now())}, '手工撤下', ${sqlText(now())});
       INSERT INTO account_listings (id, tenant_id, account_id, store_id, external_id, state, created_at) VALUES ('L8', ${sqlText(tenantId)}, 'A8', ${sqlText(second.id)}, 'P-SECOND', '上架中', ${sqlText(now())})`,
    )

    // The game's account types and what 螃蟹 calls them.
    sql(
      `INSERT INTO game_account_types (game_id, code, name, enabled, sort_order) VALUES (${sqlText(gameId)}, 'QQ', 'QQ区', 1, 0), (${sqlText(gameId)}, 'WX', '微信区', 1, 1);
       INSERT INTO platform_value_mappings (game_id, platform, platform_name, method, kind, local_key, mapped_values, updated_at) VALUES
         (${sqlText(gameId)}, 'pangxie', '螃蟹', 'single', 'accountTypes', 'QQ', '[{"key":"qq","label":"手Q","value":"qq"}]', ${sqlText(now())}),
         (${sqlText(gameId)}, 'pangxie', '螃蟹', 'single', 'accountTypes', 'WX', '[{"key":"wx","label":"微信","value":"wx"}]', ${sqlText(now())})`,
    )

    const started = await ok(dealer.post(`/account-sync/stores/${store.id}/sync`))
    expect(started.code).toMatch(/^T/)
    const run = await finished(started.id)
    expect([run.status, run.error]).toEqual(['成功', ''])
    expect(run.summary).toMatchObject({
      total: 11,
      done: 11,
      created: 0,
      linked: 5,
      updated: 1,
      unchanged: 1,
      ignored: 4,
      failed: 0,
      images: 0,
    })

    const listing = (where: string) =>
      sql(
        `SELECT state || '|' || review_result || '|' || platform_price || '|' || platform_views || '|' || platform_favorites || '|' || listing_price FROM account_listings WHERE ${where}`,
      )
    expect(listing(`id = 'L1'`)).toBe('上架中|审核通过|120.00|7|2|')
    expect(listing(`account_id = 'A2' AND store_id = ${sqlText(store.id)}`)).toBe('上架中|审核通过|100.00|0|0|100.00')
    expect(listing(`account_id = 'A6' AND store_id = ${sqlText(store.id)}`)).toBe('上架中|审核通过|100.00|0|0|100.00')
    expect(sql(`SELECT COUNT(*) FROM account_listings WHERE account_id IN ('A5', 'A7') AND store_id = ${sqlText(store.id)}`)).toBe('0')
    expect(sql(`SELECT COUNT(*) FROM game_accounts WHERE tenant_id = ${sqlText(tenantId)}`)).toBe('9')

    const issues = sql(
      `SELECT type || '|' || account_id || '|' || field || '|' || source_value FROM account_issues WHERE tenant_id = ${sqlText(tenantId)} ORDER BY type, account_id, field`,
    ).split('\n')
    expect(issues).toEqual([
      '信息冲突|A2|accountType|微信',
      '信息冲突|A3|loginAccount|other-login',
      '多店在售|A8||',
      '待关联|||',
      '撤下后在售|A9||',
    ])
    expect(sql(`SELECT organize_types FROM game_accounts WHERE id = 'A3'`)).toBe('["信息冲突"]')
    const sources = await ok(dealer.get('/game-accounts/A3/data-sources'))
    expect(sources.issues).toMatchObject([
      { type: '信息冲突', status: '待处理', channelName: '螃蟹', fieldLabel: '游戏账号', localValue: 'login3', sourceValue: 'other-login' },
    ])
    const organize = await ok(dealer.get('/game-accounts?dataIssue=organize'))
    expect(organize.items.map((a: any) => a.id).sort()).toEqual(['A2', 'A3', 'A8', 'A9'])
    expect(sql(`SELECT COUNT(*) FROM store_sync_unmatched WHERE task_id = ${sqlText(started.id)}`)).toBe('3')
    // A4 sold here: one withdrawal task for the second store.
    const delist = sql(
      `SELECT t.type || '|' || s.store_id || '|' || i.reason FROM platform_tasks t JOIN platform_subtasks s ON s.task_id = t.id JOIN platform_task_items i ON i.subtask_id = s.id WHERE t.tenant_id = ${sqlText(tenantId)} AND t.type = '下架'`,
    )
    expect(delist).toBe(`下架|${second.id}|同步账号：平台已卖出`)
    // One trail record per product.
    await sleep(500)
    expect(sql(`SELECT COUNT(*) FROM trail_logs WHERE kind = 'inventory' AND task_code = ${sqlText(started.code)}`)).toBe('11')
    expect(sql(`SELECT COUNT(*) FROM store_sync_products WHERE task_id = ${sqlText(started.id)}`)).toBe('0')

    // Within the interval: refused.
    const again = await dealer.post(`/account-sync/stores/${store.id}/sync`)
    expect([again.status, again.body.message]).toEqual([409, '每个店铺 20 分钟内只能同步一次，请 20 分钟后再试'])
    const stores = await ok(dealer.get('/account-sync/stores'))
    expect(stores.items.find((s: any) => s.id === store.id).syncStatus).toBe('成功')
  })

  it('ends "失败" with the page error when nothing could be read, and when the session expired', async () => {
    const store = await importStore('px_t', '') // px_t again is refused: same identity
      .catch(() => null)
    expect(store).toBeNull()
    const boss = await registerTenant(svc, operator)
    const c = boss.client
    const { cookieHeader } = await market.session('pangxie', 'px_t')
    const s = await ok(
      c.postEncrypted('/channel-accounts/session-import', {
        accountType: 'merchant',
        channelCode: 'pangxie',
        curl: `curl '${market.urls.pangxie}/seller' -H 'cookie: ${cookieHeader}'`,
        dryRun: false,
        loginAccount: '',
        storeName: '故障店',
      }),
      201,
    )
    await market.call('POST', '/products', { platform: 'pangxie', account: 'px_t', products: [{ gameId: '101', title: '一件' }] })
    await market.call('POST', '/faults', { platform: 'pangxie', pathPrefix: '/api/goods/list', kind: 'status', status: 500 })
    try {
      const t = await ok(c.post(`/account-sync/stores/${s.id}/sync`))
      const run = await finished(t.id)
      expect(run.status).toBe('失败')
      expect(run.error).toMatch(/^读取全部游戏「在售」第 1 页失败：/)
    } finally {
      await market.call('DELETE', '/faults')
    }
    await market.call('POST', '/sessions/expire', { platform: 'pangxie', account: 'px_t' })
    const t2 = await ok(c.post(`/account-sync/stores/${s.id}/sync`))
    const run2 = await finished(t2.id)
    expect([run2.status, run2.error]).toEqual(['失败', '店铺登录已失效，请重新登录后重试'])
    expect((await ok(c.get(`/channel-accounts/${s.id}`))).connectionStatus).toBe('expired')
    const refused = await c.post(`/account-sync/stores/${s.id}/sync`)
    expect([refused.status, refused.body.message]).toEqual([409, '店铺登录已失效，请先在登录机重新登录'])
    // The task's retry meets the same refusal.
    const retried = await c.post(`/platform-tasks/${t2.id}/actions/retry`, {})
    expect([retried.status, retried.body.message]).toEqual([409, '店铺登录已失效，请先在登录机重新登录'])
  })

  it('retries a page refused once, and stops a run when asked', async () => {
    const c = (await registerTenant(svc, operator)).client
    const { cookieHeader } = await market.session('pangxie', 'px_u')
    const s = await ok(
      c.postEncrypted('/channel-accounts/session-import', {
        accountType: 'merchant',
        channelCode: 'pangxie',
        curl: `curl '${market.urls.pangxie}/seller' -H 'cookie: ${cookieHeader}'`,
        dryRun: false,
        loginAccount: '',
        storeName: '重试店',
      }),
      201,
    )
    await market.call('POST', '/products', {
      platform: 'pangxie',
      account: 'px_u',
      products: [{ gameId: '101', title: '一件', merchantCode: 'NONE' }],
    })
    await market.call('POST', '/faults', { platform: 'pangxie', pathPrefix: '/api/goods/list', kind: 'status', status: 500, count: 1 })
    const t = await ok(c.post(`/account-sync/stores/${s.id}/sync`))
    const run = await finished(t.id)
    expect([run.status, run.summary.total, run.summary.ignored]).toEqual(['成功', 1, 1])

    // Stopped while a page is being read: the run ends "已取消" and can start again at once.
    sql(`UPDATE channel_accounts SET last_synced_at = NULL WHERE id = ${sqlText(s.id)}`)
    await market.call('POST', '/faults', { platform: 'pangxie', pathPrefix: '/api/goods/list', kind: 'delay', ms: 3000, count: 1 })
    try {
      const t2 = await ok(c.post(`/account-sync/stores/${s.id}/sync`))
      const busy = await c.post(`/account-sync/stores/${s.id}/sync`)
      expect([busy.status, busy.body.message]).toEqual([409, '该店铺正在同步，请在任务中心查看进度'])
      await ok(c.post(`/platform-tasks/${t2.id}/actions/cancel`, {}))
      const stopped = await finished(t2.id)
      expect(stopped.status).toBe('已取消')
    } finally {
      await market.call('DELETE', '/faults')
    }
    expect((await c.post(`/account-sync/stores/${s.id}/sync`)).status).toBe(200)
  })
})
