// Fixtures of the trading tests: a tenant with three stores (none signed in, so
// queued platform items stay queued), dictionary reasons, and accounts and
// listings written as rows in any state the lifecycle starts from.
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { join } from 'node:path'
import { dbExec, randomUUID, registerTenant, signIn, signInOperator, sqlText, startService, type Client, type Service } from './harness'
import { createStore, nowIso, ok } from './tasks-fixture'

export { ok, nowIso }

/** Rows written and read beside the service (fixtures and checks; identities are left alone). */
export function sql(svc: Service, text: string): string {
  const out = svc.database
    ? execFileSync('psql', [svc.database, '-v', 'ON_ERROR_STOP=1', '-qAtc', text], { encoding: 'utf8' })
    : execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(svc.dataDir, 'orv.db'), text], { encoding: 'utf8' })
  return out.trim()
}

export interface World {
  svc: Service
  operator: Client
  dealer: Client
  tenantId: string
  other: { client: Client; tenantId: string }
  gameId: string
  stores: { a: string; b: string; c: string }
  otherStore: string
}

export async function startWorld(): Promise<World> {
  const svc = await startService()
  const operator = (await signInOperator(svc)).client
  const boss = await registerTenant(svc, operator)
  const other = await registerTenant(svc, operator)
  const gameId = (
    await ok(
      operator.post('/games', {
        name: '交易测试游戏',
        code: `JY${randomBytes(2).toString('hex').toUpperCase()}`,
        vendor: '',
        enabled: true,
        iconUrl: '',
        coverUrl: '',
        fieldSettings: {},
      }),
    )
  ).id
  const stores = {
    a: await createStore(svc, boss.client, { name: '螃蟹一店' }),
    b: await createStore(svc, boss.client, { name: '盼之一店', platform: 'panzhi' }),
    c: await createStore(svc, boss.client, { name: '螃蟹二店' }),
  }
  const otherStore = await createStore(svc, other.client, { name: '别家店' })
  for (const [id, type, label] of [
    ['c-regret', 'sale_cancel_reason', '买家反悔'],
    ['c-other', 'sale_cancel_reason', '其他'],
    ['c-off', 'sale_cancel_reason', '停用原因'],
    ['as-lost', 'after_sale_reason', '账号找回'],
  ])
    await ok(boss.client.post('/dictionary-items', { id, type, label, enabled: true }))
  await ok(boss.client.patch('/dictionary-items/c-off?type=sale_cancel_reason', { id: 'c-off', label: '停用原因', enabled: false }))
  return { svc, operator, dealer: boss.client, tenantId: boss.tenantId, other, gameId, stores, otherStore }
}

export interface AccountSeed {
  tenantId?: string
  status?: string
  accountStatus?: string
  recoveryStatus?: string | null
  costCents?: number | null
  voidSource?: string
  mergedInto?: string
  login?: string
  acquiredAt?: string
}

/** An account row in the given state. */
export function account(w: World, s: AccountSeed = {}): { id: string; number: string } {
  const id = `A${randomBytes(6).toString('hex')}`
  const number = `ZH${randomBytes(4).toString('hex').toUpperCase()}`
  const login = s.login ?? `login_${randomBytes(4).toString('hex')}`
  const now = nowIso()
  const lit = (v: string | null | undefined) => (v === null || v === undefined ? 'NULL' : sqlText(v))
  sql(
    w.svc,
    `INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm,
       status, account_status, recovery_status, cost_cents, void_source, merged_into, acquired_at)
     VALUES (${sqlText(id)}, ${sqlText(s.tenantId ?? w.tenantId)}, ${sqlText(number)}, ${Math.floor(Math.random() * 1e9)},
       ${sqlText(now)}, ${sqlText(now)}, ${sqlText(w.gameId)}, ${sqlText(login)}, ${sqlText(login)},
       ${sqlText(s.status ?? '待上架')}, ${sqlText(s.accountStatus ?? '正常')}, ${lit(s.recoveryStatus)},
       ${s.costCents === undefined || s.costCents === null ? 'NULL' : s.costCents}, ${sqlText(s.voidSource ?? '')},
       ${sqlText(s.mergedInto ?? '')}, ${lit(s.acquiredAt)})`,
  )
  return { id, number }
}

export interface ListingSeed {
  externalId?: string
  state?: string
  reviewResult?: string
  withdrawnAt?: string
  withdrawReason?: string
  tenantId?: string
}

/** A listing of the account on a store. */
export function listing(w: World, accountId: string, storeId: string, s: ListingSeed = {}): string {
  const id = `L${randomBytes(6).toString('hex')}`
  const platform = storeId === w.stores.b ? 'panzhi' : 'pangxie'
  const name = platform === 'panzhi' ? '盼之' : '螃蟹'
  const ext = s.externalId ?? `P${randomBytes(4).toString('hex')}`
  sql(
    w.svc,
    `INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, store_name, store_id, external_id,
       external_code, state, review_result, withdrawn_at, withdraw_reason, reason, created_at, updated_at)
     VALUES (${sqlText(id)}, ${sqlText(s.tenantId ?? w.tenantId)}, ${sqlText(accountId)}, ${sqlText(platform)}, ${sqlText(name)},
       '', ${sqlText(storeId)}, ${sqlText(ext)}, ${sqlText(ext ? 'SN-' + ext : '')}, ${sqlText(s.state ?? '上架中')},
       ${sqlText(s.reviewResult ?? '审核通过')}, ${s.withdrawnAt ? sqlText(s.withdrawnAt) : 'NULL'},
       ${sqlText(s.withdrawReason ?? '')}, ${sqlText(s.withdrawReason ?? '')}, ${sqlText(nowIso())}, ${sqlText(nowIso())})`,
  )
  return id
}

/** A code the buyer copied for the account from the selection page (`entryId` "" is the default link). */
export function selectionCode(w: World, accountId: string, code: string, entryId = ''): string {
  const now = nowIso()
  sql(
    w.svc,
    `INSERT INTO selection_codes (tenant_id, code, account_id, entry_id, created_at, last_copied_at) VALUES (${sqlText(w.tenantId)}, ${sqlText(code)}, ${sqlText(accountId)}, ${sqlText(entryId)}, ${sqlText(now)}, ${sqlText(now)})`,
  )
  return code
}

export function act(c: Client, id: string, action: string, body: unknown = {}, key?: string) {
  return c.post(`/game-accounts/${id}/actions/${action}`, body, key ? { 'Idempotency-Key': key } : undefined)
}

export const newKey = () => randomUUID()

/** What a refused action must leave alone: the row's version, its history, its tasks, its sales and orders. */
export function footprint(w: World, id: string) {
  const q = sqlText(id)
  const [version, status, history, items, sales, orders] = sql(
    w.svc,
    `SELECT (SELECT version FROM game_accounts WHERE id = ${q})
       || '#' || (SELECT status || '/' || account_status || '/' || COALESCE(recovery_status, '') FROM game_accounts WHERE id = ${q})
       || '#' || (SELECT COUNT(*) FROM account_changes WHERE account_id = ${q})
       || '#' || (SELECT COUNT(*) FROM platform_task_items WHERE account_id = ${q})
       || '#' || (SELECT COUNT(*) || ':' || COALESCE(MAX(version), 0) FROM account_sales WHERE account_id = ${q})
       || '#' || (SELECT COUNT(*) FROM after_sale_orders WHERE account_id = ${q})`,
  ).split('#')
  return { version, status, history, items, sales, orders }
}

/** Open platform items of the account: "type|mode|reason|store" lines, sorted. */
export function items(w: World, id: string, status = "'排队', '执行中', '等待平台', '待人工'"): string[] {
  const out = sql(
    w.svc,
    `SELECT t.type || '|' || i.mode || '|' || i.reason || '|' || i.store_id FROM platform_task_items i
       JOIN platform_tasks t ON t.id = i.task_id WHERE i.account_id = ${sqlText(id)} AND i.status IN (${status})`,
  )
  return out ? out.split('\n').sort() : []
}

export async function detail(w: World, id: string) {
  return ok(w.dealer.get(`/game-accounts/${id}`))
}

/** An employee of the tenant with only these permissions. */
export async function employee(w: World, keys: string[]): Promise<Client> {
  const roleId = `r${randomBytes(6).toString('hex')}`
  dbExec(
    w.svc,
    `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES
     (${sqlText(roleId)}, ${sqlText(w.tenantId)}, ${sqlText('k' + roleId)}, ${sqlText('角色' + roleId)}, 1, ${sqlText(JSON.stringify(keys))},
      '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
    { settle: false },
  )
  const username = `emp${randomBytes(3).toString('hex')}`
  const password = `Pw-${randomBytes(8).toString('hex')}`
  const dept = await ok(w.dealer.post('/departments', { name: `部门${randomBytes(2).toString('hex')}`, parentId: '', enabled: true }))
  await ok(
    w.dealer.postEncrypted('/employees', { name: '员工', enabled: true, departmentId: dept.id, username, password, roles: [roleId] }),
  )
  return signIn(w.svc, username, password)
}

/** An account sold through store a (listing on a), completed with the given fields. */
export async function soldAccount(w: World, fields: Record<string, unknown> = {}, seed: AccountSeed = {}) {
  const a = account(w, { status: '已上架', costCents: 10000, ...seed })
  const l = listing(w, a.id, w.stores.a)
  await ok(act(w.dealer, a.id, 'sell', { listingId: l }))
  await ok(act(w.dealer, a.id, 'sale-complete', { salePrice: '300.00', orderNo: `NO-${a.number}`, ...fields }))
  const sale = (await detail(w, a.id)).account.sale
  return { ...a, listingId: l, saleId: sale.id as string }
}
