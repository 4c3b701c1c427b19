// Fixtures of the distribution tests: the stand-in marketplace playing both
// platforms, the service running platform work itself (direct mode), a tenant
// with a game adapted for both platforms, signed-in stores, and accounts ready
// for a publication (title, quote, cover, password). The game's adaptation and
// the accounts are fixture rows; the distribution itself runs over HTTP.
import { randomBytes } from 'node:crypto'
import { registerTenant, signInOperator, sqlText, startService, type Client, type Service } from './harness'
import { startMarket, type Market } from './market'
import { PNG } from './pictures'
import { ok, signInStore, sql, nowIso } from './tasks-fixture'

export interface Env {
  svc: Service
  market: Market
  dealer: Client
  tenantId: string
  gameId: string
}

// The engine's delays shortened twentyfold (a 20 s publication read runs after 1 s).
export const SCALE = 0.05

export async function startEnv(): Promise<Env> {
  const market = await startMarket({
    seed: {
      sellers: [
        { platform: 'pangxie', account: 'px_a', password: 'px-pass-1', nickname: '螃蟹一号', identity: 'merchant' },
        { platform: 'pangxie', account: 'px_b', password: 'px-pass-2', nickname: '螃蟹二号', identity: 'merchant' },
        { platform: 'panzhi', account: 'pz_a', password: 'pz-pass-1', nickname: '盼之一号' },
      ],
      games: { pangxie: [{ id: '101', name: '星海远征' }], panzhi: [{ id: '201', name: '星海远征' }] },
    },
  })
  const svc = await startService({
    args: [
      '--platform-requests',
      'direct',
      '--platform-url',
      `pangxie=${market.urls.pangxie}`,
      '--platform-url',
      `panzhi=${market.urls.panzhi}`,
    ],
    env: { ORV_TASK_DELAY_SCALE: String(SCALE) },
  })
  const operator = (await signInOperator(svc)).client
  const boss = await registerTenant(svc, operator)
  const code = `FF${randomBytes(3).toString('hex').toUpperCase()}`
  const gameId = (
    await ok(operator.post('/games', { name: '分发游戏', code, vendor: '', enabled: true, iconUrl: '', coverUrl: '', fieldSettings: {} }))
  ).id
  adaptGame(svc, gameId)
  // The global renovation timing: no wait between the delist and the relist.
  sql(svc, `DELETE FROM settings WHERE key = 'renovate_settings'`)
  sql(
    svc,
    `INSERT INTO settings (key, value) VALUES ('renovate_settings', '{"delaySeconds":0,"batchGapMinutes":30,"accountGapSeconds":0}')`,
  )
  return { svc, market, dealer: boss.client, tenantId: boss.tenantId, gameId }
}

/** The game is adapted on both platforms (as the operator's adaptation leaves it). */
export function adaptGame(svc: Service, gameId: string) {
  sql(
    svc,
    `INSERT INTO platform_games (id, platform_game_id, name, opened, panzhi_game_id, panzhi_game_name, status, status_rank, game_id, created_at, updated_at)
     VALUES (${sqlText('PG' + gameId)}, '101', '星海远征', 1, '201', '星海远征', 'adapted', 0, ${sqlText(gameId)}, ${sqlText(nowIso())}, ${sqlText(nowIso())})`,
  )
}

export async function makeStore(
  env: Env,
  opts: { platform: 'pangxie' | 'panzhi'; seller?: string; name?: string; phone?: string; distribution?: Record<string, unknown> },
): Promise<string> {
  const store = await ok(
    env.dealer.postEncrypted('/channel-accounts', {
      channelCode: opts.platform,
      storeName: opts.name ?? `店铺${randomBytes(2).toString('hex')}`,
      ...(opts.phone !== undefined ? { sellerPhone: opts.phone } : {}),
      distribution: { intervalSeconds: 0, ...(opts.distribution ?? {}) },
    }),
    201,
  )
  if (opts.seller) await signInStore(env.svc, store.id, env.market, opts.seller, opts.platform)
  return store.id
}

export interface AccountOpts {
  title?: string
  quote?: number | null
  cover?: boolean
  password?: boolean
  status?: string
  accountStatus?: string
  recoveryStatus?: string
}

/** An account ready to be listed unless an option takes something away. */
export function makeAccount(env: Env, opts: AccountOpts = {}): { id: string; number: string } {
  const id = `A${randomBytes(6).toString('hex')}`
  const number = `ZH${randomBytes(4).toString('hex').toUpperCase()}`
  const login = `login_${randomBytes(4).toString('hex')}`
  const quote = opts.quote === undefined ? 10000 : opts.quote
  const now = nowIso()
  sql(
    env.svc,
    `INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm,
       product_title, selling_cents, password_sealed, status, account_status, recovery_status, stocked_at)
     VALUES (${sqlText(id)}, ${sqlText(env.tenantId)}, ${sqlText(number)}, ${Math.floor(Math.random() * 1e9)}, ${sqlText(now)}, ${sqlText(now)},
       ${sqlText(env.gameId)}, ${sqlText(login)}, ${sqlText(login)}, ${sqlText(opts.title ?? '全皮肤 满级号')},
       ${quote === null ? 'NULL' : quote}, ${opts.password === false ? 'NULL' : "'sealed'"}, ${sqlText(opts.status ?? '待上架')},
       ${sqlText(opts.accountStatus ?? '正常')}, ${opts.recoveryStatus ? sqlText(opts.recoveryStatus) : 'NULL'}, ${sqlText(now)})`,
  )
  if (opts.cover !== false)
    sql(
      env.svc,
      `INSERT INTO account_screenshots (id, tenant_id, account_id, purpose, sort_index, mime_type, byte_size, sha256, data, created_at)
       VALUES (${sqlText('S' + id)}, ${sqlText(env.tenantId)}, ${sqlText(id)}, 'cover', 0, 'image/png', ${PNG.length}, 'x', ${sqlText(PNG.toString('base64'))}, ${sqlText(now)})`,
    )
  return { id, number }
}

export interface ListingRow {
  id: string
  accountId: string
  storeId: string
  state: string
  externalId: string
  externalCode: string
  listingPrice: string
  reviewResult: string
  withdrawnAt: string
  reason: string
  publishStep: string
  pushError: string
  relistError: string
  renovatedAt: string
}

export function listings(env: Env, where: string): ListingRow[] {
  const out = sql(
    env.svc,
    `SELECT id, account_id, store_id, state, external_id, external_code, listing_price, review_result, COALESCE(withdrawn_at, ''),
       withdraw_reason, publish_step, push_error, relist_error, COALESCE(renovated_at, '')
     FROM account_listings WHERE tenant_id = ${sqlText(env.tenantId)} AND ${where} ORDER BY created_at, id`,
  )
  if (!out) return []
  return out.split('\n').map((l) => {
    const [
      id,
      accountId,
      storeId,
      state,
      externalId,
      externalCode,
      listingPrice,
      reviewResult,
      withdrawnAt,
      reason,
      publishStep,
      pushError,
      relistError,
      renovatedAt,
    ] = l.split('|')
    return {
      id,
      accountId,
      storeId,
      state,
      externalId,
      externalCode,
      listingPrice,
      reviewResult,
      withdrawnAt,
      reason,
      publishStep,
      pushError,
      relistError,
      renovatedAt,
    }
  })
}

export function accountRow(env: Env, id: string): { status: string; scheduledListing: string; listedAt: string } {
  const [status, scheduledListing, listedAt] = sql(
    env.svc,
    `SELECT status, COALESCE(scheduled_listing, ''), COALESCE(listed_at, '') FROM game_accounts WHERE id = ${sqlText(id)}`,
  ).split('|')
  return { status, scheduledListing, listedAt }
}

export function taskRows(env: Env): Array<{ id: string; type: string; status: string; scheduledAt: string }> {
  const out = sql(
    env.svc,
    `SELECT id, type, status, COALESCE(scheduled_at, '') FROM platform_tasks WHERE tenant_id = ${sqlText(env.tenantId)} ORDER BY created_at, id`,
  )
  if (!out) return []
  return out.split('\n').map((l) => {
    const [id, type, status, scheduledAt] = l.split('|')
    return { id, type, status, scheduledAt }
  })
}
