// A service with one tenant ready for its selection page: a game with public and private attributes,
// a second game, and accounts inserted as the stock the page shows.
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from './harness'

export interface SelectionWorld {
  svc: Service
  operator: Client
  boss: Client
  tenantId: string
  other: Client
  otherTenantId: string
  game: { id: string; name: string }
  game2: { id: string; name: string }
  attr: { level: string; rank: string; secret: string; server: string; wins: string }
}

export async function ok(p: Promise<{ status: number; body: any; text: string }>): Promise<any> {
  const res = await p
  if (res.status < 200 || res.status >= 300) throw new Error(`${res.status} ${res.text}`)
  return res.body
}

export async function selectionWorld(args: string[] = []): Promise<SelectionWorld> {
  const svc = await startService({ args })
  const operator = (await signInOperator(svc)).client
  const suffix = randomBytes(2).toString('hex').toUpperCase()
  const newGame = async (name: string, code: string) =>
    ok(operator.post('/games', { name, code, vendor: '', enabled: true, iconUrl: '', coverUrl: '', fieldSettings: {} }))
  const game = await newGame(`王者${suffix}`, `WZ${suffix}`)
  const game2 = await newGame(`和平${suffix}`, `HP${suffix}`)
  const def = async (code: string, label: string, isPublic: boolean, sortOrder: number) =>
    (
      await ok(
        operator.post(`/games/${game.id}/attribute-definitions`, {
          groupId: '',
          code,
          label,
          controlType: 'number',
          valueType: 'number',
          rules: {},
          unit: code === 'level' ? '级' : '',
          helpText: '',
          sortOrder,
          enabled: true,
          requiredOnIntake: false,
          requiredOnListing: false,
          isPublic,
          filterable: true,
        }),
      )
    ).id as string
  const attr = {
    level: await def('level', '等级', true, 1),
    rank: await def('rank', '段位', true, 2),
    server: await def('heroes', '英雄', true, 3),
    wins: await def('wins', '胜场', true, 5),
    secret: await def('secret', '内部', false, 4),
  }
  const a = await registerTenant(svc, operator)
  const b = await registerTenant(svc, operator)
  return {
    svc,
    operator,
    boss: a.client,
    tenantId: a.tenantId,
    other: b.client,
    otherTenantId: b.tenantId,
    game: { id: game.id, name: game.name },
    game2: { id: game2.id, name: game2.name },
    attr,
  }
}

let seq = 0

export interface AccountRow {
  gameId: string
  status?: string
  accountStatus?: string
  sellingCents?: number | null
  costCents?: number | null
  title?: string
  stockedAt?: string | null
  recoveryStatus?: string | null
  attrs?: Record<string, number>
  columns?: Record<string, string | number | null> // any other column of game_accounts
}

// Inserts accounts straight into the stock (what the intake and listing flows leave behind).
export function insertAccounts(w: SelectionWorld, tenantId: string, rows: AccountRow[]): string[] {
  const ids: string[] = []
  const sql: string[] = []
  for (const r of rows) {
    seq += 1
    const id = `acc${randomBytes(6).toString('hex')}`
    ids.push(id)
    const n = seq
    const v = (x: string | null | undefined) => (x == null ? 'NULL' : sqlText(x))
    const num = (x: number | null | undefined) => (x == null ? 'NULL' : String(x))
    const stocked = r.stockedAt === undefined ? new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString() : r.stockedAt
    const extra = Object.entries(r.columns ?? {})
    const extraCols = extra.map(([k]) => `, ${k}`).join('')
    const extraVals = extra.map(([, x]) => `, ${typeof x === 'number' ? x : v(x)}`).join('')
    sql.push(
      `INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm, ` +
        `uid, bound_phone, notes, cost_cents, selling_cents, status, account_status, recovery_status, stocked_at, product_title${extraCols}) VALUES (` +
        `${sqlText(id)}, ${sqlText(tenantId)}, ${sqlText(`A${String(n).padStart(5, '0')}`)}, ${n}, '2026-01-01T00:00:00.000Z', ` +
        `'2026-01-01T00:00:00.000Z', ${sqlText(r.gameId)}, ${sqlText(`login${id}`)}, ${sqlText(`login${id}`)}, ` +
        `'UID${n}', '13912345678', '内部备注${n}', ${num(r.costCents === undefined ? 5000 : r.costCents)}, ` +
        `${num(r.sellingCents === undefined ? 10000 : r.sellingCents)}, ${sqlText(r.status ?? '已上架')}, ` +
        `${sqlText(r.accountStatus ?? '正常')}, ${v(r.recoveryStatus)}, ${v(stocked)}, ${sqlText(r.title ?? `好号${n}`)}${extraVals})`,
    )
    for (const [attrId, value] of Object.entries(r.attrs ?? {}))
      sql.push(
        `INSERT INTO account_attribute_values (tenant_id, account_id, attr_id, num_value) VALUES (${sqlText(tenantId)}, ${sqlText(id)}, ${sqlText(attrId)}, ${value})`,
      )
  }
  dbExec(w.svc, sql.join('; '), { settle: false })
  return ids
}

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(b: Buffer): number {
  let c = 0xffffffff
  for (const byte of b) c = CRC[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

// A valid PNG of exactly `size` bytes: `base` with a private ancillary chunk after its header.
export function paddedPng(base: Buffer, size: number): Buffer {
  const head = base.subarray(0, 33) // signature + IHDR
  const rest = base.subarray(33)
  const dataLength = size - base.length - 12
  if (dataLength < 0) throw new Error('picture larger than the size asked for')
  const len = Buffer.alloc(4)
  len.writeUInt32BE(dataLength)
  const body = Buffer.concat([Buffer.from('prVt', 'latin1'), Buffer.alloc(dataLength, 0x41)])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([head, len, body, crc, rest])
}

export const dataUrl = (type: string, bytes: Buffer) => `data:image/${type};base64,${bytes.toString('base64')}`
