// Fixtures of the task tests: stores of a tenant signed in on the stand-in,
// accounts with listings on them, and tasks created through the engine by
// orv-tasks-seed (no endpoint creates withdrawals or publications yet).
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { join } from 'node:path'
import { dbExec, repoRoot, sealWithDataKey, sqlText, type Client, type Service } from './harness'
import type { Market } from './market'

export const seedBin = process.env.ORV_TASKS_SEED_BIN ?? join(repoRoot, 'build', 'bin', 'orv-tasks-seed')

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
export const sql = (svc: Service, text: string) => dbExec(svc, text, { settle: false }).trim()
export const nowIso = () => new Date().toISOString()

export async function until<T>(probe: () => T | Promise<T>, ok: (v: T) => boolean, timeoutMs = 20_000): Promise<T> {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await probe()
    if (ok(v)) return v
    if (Date.now() > end) throw new Error(`condition not met in time; last value: ${JSON.stringify(v)?.slice(0, 2000)}`)
    await sleep(100)
  }
}

export async function ok<T = any>(res: Promise<{ status: number; body: any; text: string }>, status = 200): Promise<T> {
  const r = await res
  if (r.status !== status) throw new Error(`expected ${status}, got ${r.status}: ${r.text}`)
  return r.body
}

export function databaseUrl(svc: Service): string {
  return svc.database || `sqlite:${join(svc.dataDir, 'orv.db')}`
}

export interface SeedItem {
  accountId: string
  listingId?: string
  mode?: string
  reason?: string
}
export interface SeedTask {
  tenantId: string
  type: string
  createdBy?: string
  createdByName?: string
  createdByUsername?: string
  scheduledAt?: string
  stores: Array<{ storeId: string; items?: SeedItem[] }>
}
export interface SeedListing {
  id?: string
  tenantId: string
  accountId: string
  storeId: string
  externalId?: string
  externalCode?: string
  listingPrice?: string
  state?: string
}
export interface Seeded {
  listings: string[]
  tasks: Array<{ id: string; code: string; items: number; skippedStores: string[] }>
}

/** Creates listings and tasks through the engine, beside the running service. */
export function seed(svc: Service, doc: { listings?: SeedListing[]; tasks?: SeedTask[] }): Seeded {
  const out = execFileSync(seedBin, ['--database', databaseUrl(svc)], { input: JSON.stringify(doc), encoding: 'utf8' })
  return JSON.parse(out)
}

/** A game account of the tenant (fixture rows: the account itself is not under test here). */
export function seedAccount(svc: Service, tenantId: string, gameId: string, number?: string): { id: string; number: string } {
  const id = `A${randomBytes(6).toString('hex')}`
  const no = number ?? `ZH${randomBytes(4).toString('hex').toUpperCase()}`
  const login = `login_${randomBytes(4).toString('hex')}`
  sql(
    svc,
    `INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm)
     VALUES (${sqlText(id)}, ${sqlText(tenantId)}, ${sqlText(no)}, ${Math.floor(Math.random() * 1e9)}, ${sqlText(nowIso())}, ${sqlText(nowIso())},
             ${sqlText(gameId)}, ${sqlText(login)}, ${sqlText(login)})`,
  )
  return { id, number: no }
}

/** A store of the tenant through the stores API; signed in on the stand-in when a seller is given. */
export async function createStore(
  svc: Service,
  dealer: Client,
  opts: { name: string; platform?: 'pangxie' | 'panzhi'; intervalSeconds?: number; market?: Market; seller?: string },
): Promise<string> {
  const store = await ok(
    dealer.postEncrypted('/channel-accounts', {
      channelCode: opts.platform ?? 'pangxie',
      storeName: opts.name,
      distribution: { intervalSeconds: opts.intervalSeconds ?? 0 },
    }),
    201,
  )
  if (opts.market && opts.seller) await signInStore(svc, store.id, opts.market, opts.seller, opts.platform ?? 'pangxie')
  return store.id
}

/** Stores a fresh stand-in session of the seller on the store's login (as a capture would). */
export async function signInStore(
  svc: Service,
  storeId: string,
  market: Market,
  seller: string,
  platform: 'pangxie' | 'panzhi' = 'pangxie',
) {
  const s = await market.session(platform, seller)
  const cookies = s.cookieHeader.split(/;\s*/).map((kv) => ({
    name: kv.split('=')[0],
    value: kv.slice(kv.indexOf('=') + 1),
    domain: '127.0.0.1',
    path: '/',
  }))
  const session = sealWithDataKey(svc, JSON.stringify({ cookies, userAgent: 'test', headers: {} }))
  sql(
    svc,
    `UPDATE platform_logins SET session = ${sqlText(session)}, session_version = session_version + 1, state = 'verified',
       external_user_id = ${sqlText(s.userId)}, last_check_at = ${sqlText(nowIso())} WHERE id = ${sqlText(storeId)}`,
  )
  return s
}

/** Products of a seller on the stand-in. */
export async function seedProducts(market: Market, platform: 'pangxie' | 'panzhi', account: string, gameId: string, n: number) {
  const products = Array.from({ length: n }, (_, i) => ({ gameId, title: `商品${i}`, price: '100.00' }))
  const r = await market.call('POST', '/products', { platform, account, products })
  if (r.status !== 200) throw new Error(JSON.stringify(r.body))
  return r.body.products as Array<{ id: string; code: string; state: string }>
}

export function itemRows(svc: Service, taskId: string) {
  const out = sql(
    svc,
    `SELECT account_id, status, message, attempt FROM platform_task_items WHERE task_id = ${sqlText(taskId)} ORDER BY account_number`,
  )
  return out
    ? out.split('\n').map((l) => {
        const [accountId, status, message, attempt] = l.split('|')
        return { accountId, status, message, attempt: Number(attempt) }
      })
    : []
}

export function stepEvents(svc: Service, code: string, number?: string): string[] {
  const out = sql(
    svc,
    `SELECT event FROM trail_logs WHERE kind = 'task-steps' AND task_code = ${sqlText(code)}${number ? ` AND account_number = ${sqlText(number)}` : ''} ORDER BY id`,
  )
  return out ? out.split('\n') : []
}
