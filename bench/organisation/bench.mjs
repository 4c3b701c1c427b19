// Organisation benchmarks against orv-bench-floor (a bare server answering a body of the same
// size), measured in the same run:
//   - GET /role-permissions as the administrator of a tenant with 2,000 employees, 40 roles and
//     300 departments, 64 connections: p99 <= 3 × the floor's, throughput >= 35 % of it;
//   - GET /saas/users as the super administrator over 10,000 users, 16 connections: p99 <= 3 × the
//     floor's; the first answer after a change (cache dropped) is reported and stays under 400 ms;
//   - GET /games (50 games) with the operator's session, then with a catalog.read key, 64
//     connections: the key's p99 <= 1.15 × the session's, its throughput >= 90 % of it.
// Data: 200 tenants with an administrator each, 9,650 employees (2,000 in the large tenant), 150
// platform accounts under 20 platform roles (50 with a membership), written by SQL.
import { execFileSync, spawn } from 'node:child_process'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import { Session, database, freePort, root, startBenchService } from '../accounts/support.mjs'
import { wrkRun } from '../support/wrk.mjs'

const bin = process.env.ORV_BIN_DIR ?? join(root, 'build', 'bin')
const SECONDS = Number(process.env.BENCH_SECONDS ?? 5)

const svc = await startBenchService({ tmpPrefix: 'orv-bench-org-', state: 'organisation.json', reusable: false })
const { base, data, admin } = svc
let status = 0

function sql(text) {
  return database
    ? execFileSync('psql', [database, '-v', 'ON_ERROR_STOP=1', '-qAtc', text], { encoding: 'utf8' })
    : execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(data, 'orv.db'), text], { encoding: 'utf8' })
}

// Rows generated in the database: numbers 1..n as a recursive series both back-ends read alike.
const series = (n) => `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${n})`
function seed() {
  const T = "'2026-01-01T00:00:00Z'"
  const hash = '(SELECT password_hash FROM users WHERE is_super_admin = 1)'
  const s = (expr) => `CAST(${expr} AS TEXT)`
  const statements = [
    // 200 tenants, bt-1 the large one
    `${series(200)} INSERT INTO tenants (id, code, name, permissions_all, created_at, updated_at) SELECT 'bt-' || ${s('i')}, 'BT' || ${s('i')}, '基准租户' || ${s('i')}, 1, ${T}, ${T} FROM n`,
    `${series(200)} INSERT INTO users (id, username, password_hash, display_name, kind, created_at, updated_at) SELECT 'ba-' || ${s('i')}, 'benchadmin' || ${s('i')}, ${hash}, '管理员' || ${s('i')}, 'tenant_admin', ${T}, ${T} FROM n`,
    `${series(200)} INSERT INTO memberships (user_id, tenant_id, is_admin, actor_id, created_at) SELECT 'ba-' || ${s('i')}, 'bt-' || ${s('i')}, 1, 'ba-' || ${s('i')}, ${T} FROM n`,
    // the large tenant: 40 roles, 300 departments (15 top-level, the rest below them)
    `${series(40)} INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, description, sort_order, created_at, updated_at) SELECT 'br-' || ${s('i')}, 'bt-1', 'br-' || ${s('i')}, '角色' || ${s('i')}, 1, '["dashboard.view","account.view"]', '', i, ${T}, ${T} FROM n`,
    `${series(300)} INSERT INTO departments (tenant_id, id, name, parent_id, sort_order, created_at, updated_at) SELECT 'bt-1', 'bd-' || ${s('i')}, '部门' || ${s('i')}, CASE WHEN i <= 15 THEN '' ELSE 'bd-' || ${s('1 + (i % 15)')} END, i, ${T}, ${T} FROM n`,
    // 9,650 employees: 2,000 in the large tenant, the rest spread over the others
    `${series(9650)} INSERT INTO users (id, username, password_hash, display_name, kind, created_at, updated_at) SELECT 'be-' || ${s('i')}, 'benchstaff' || ${s('i')}, ${hash}, '员工' || ${s('i')}, 'employee', ${T}, ${T} FROM n`,
    `${series(9650)} INSERT INTO memberships (user_id, tenant_id, is_admin, actor_id, created_at) SELECT 'be-' || ${s('i')}, CASE WHEN i <= 2000 THEN 'bt-1' ELSE 'bt-' || ${s('2 + (i % 199)')} END, 0, 'be-' || ${s('i')}, ${T} FROM n`,
    `${series(9650)} INSERT INTO employees (tenant_id, id, user_id, name, department_id, created_at, updated_at) SELECT CASE WHEN i <= 2000 THEN 'bt-1' ELSE 'bt-' || ${s('2 + (i % 199)')} END, 'be-' || ${s('i')}, 'be-' || ${s('i')}, '员工' || ${s('i')}, CASE WHEN i <= 2000 THEN 'bd-' || ${s('1 + (i % 300)')} ELSE '' END, ${T}, ${T} FROM n`,
    `${series(2000)} INSERT INTO member_roles (tenant_id, user_id, role_id) SELECT 'bt-1', 'be-' || ${s('i')}, 'br-' || ${s('1 + (i % 40)')} FROM n`,
    // 150 platform accounts under 20 platform roles, 50 of them members of a tenant
    `${series(20)} INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) SELECT 'bp-' || ${s('i')}, 'bp-' || ${s('i')}, '平台角色' || ${s('i')}, 1, '["platform.catalog.view","platform.users.view"]', ${T}, ${T} FROM n`,
    `${series(150)} INSERT INTO users (id, username, password_hash, display_name, kind, created_at, updated_at) SELECT 'bu-' || ${s('i')}, 'benchops' || ${s('i')}, ${hash}, '运营' || ${s('i')}, 'platform_user', ${T}, ${T} FROM n`,
    `${series(150)} INSERT INTO user_platform_roles (user_id, role_id) SELECT 'bu-' || ${s('i')}, 'bp-' || ${s('1 + (i % 20)')} FROM n`,
    `${series(50)} INSERT INTO memberships (user_id, tenant_id, is_admin, actor_id, created_at) SELECT 'bu-' || ${s('i')}, 'bt-' || ${s('2 + i')}, 0, 'bu-' || ${s('i')}, ${T} FROM n`,
    "UPDATE counters SET value = value + 1 WHERE name = 'identity_epoch'",
  ]
  for (const text of statements) sql(text)
}

async function floorOf(bytes, connections) {
  const floorPort = await freePort()
  const floor = spawn(join(bin, 'orv-bench-floor'), [String(floorPort), String(bytes)], { stdio: 'ignore' })
  try {
    for (let i = 0; i < 50; i++) {
      try {
        await fetch(`http://127.0.0.1:${floorPort}/`)
        break
      } catch {
        await new Promise((r) => setTimeout(r, 50))
      }
    }
    return wrkRun({ url: `http://127.0.0.1:${floorPort}/`, connections, seconds: SECONDS })
  } finally {
    floor.kill()
  }
}

function report(label, m, ref, refName, ok) {
  if (!ok) status = 1
  console.log(
    `${label}: ${m.rate.toFixed(0)}/s p99 ${m.p99.toFixed(2)} ms; ${refName} ${ref.rate.toFixed(0)}/s p99 ${ref.p99.toFixed(2)} ms; ` +
      `${((100 * m.rate) / ref.rate).toFixed(0)} % of the throughput, ${(m.p99 / ref.p99).toFixed(2)} × the p99 ${ok ? '(ok)' : '(over target)'}`,
  )
}

async function main() {
  const operator = new Session(base)
  await operator.encrypted('/auth/login', { ...admin, rememberAccount: false, client: 'web' })
  const password = randomBytes(8).toString('hex')
  await operator.encrypted('/auth/change-initial-credentials', { username: 'benchOps', password })
  console.log('seeding 10,000 users …')
  seed()
  for (let g = 0; g < 50; g++)
    await operator.call('POST', '/games', {
      name: `基准游戏${g}`,
      code: '',
      enabled: true,
      vendor: '',
      iconUrl: '',
      coverUrl: '',
      fieldSettings: {},
    })

  // The role editor's catalogue, as the large tenant's administrator.
  const boss = new Session(base)
  await boss.encrypted('/auth/login', { username: 'benchadmin1', password, rememberAccount: false, client: 'web' })
  const roles = await boss.call('GET', '/role-permissions')
  const rolesBytes = Buffer.byteLength(JSON.stringify(roles))
  const rolesFloor = await floorOf(rolesBytes, 64)
  const rolesRun = wrkRun({ url: `${base}/role-permissions`, headers: { Cookie: boss.cookie }, connections: 64, seconds: SECONDS })
  report(
    `GET /role-permissions (${roles.roles.length} roles, ${rolesBytes} bytes)`,
    rolesRun,
    rolesFloor,
    'floor',
    rolesRun.p99 <= 3 * rolesFloor.p99 && rolesRun.rate >= 0.35 * rolesFloor.rate,
  )

  // The user list: the first answer after a change, then under load.
  sql("UPDATE users SET display_name = '员工1（改）' WHERE id = 'be-1'")
  let t = performance.now()
  const users = await operator.call('GET', '/saas/users')
  const first = performance.now() - t
  const usersBytes = Buffer.byteLength(JSON.stringify(users))
  console.log(
    `GET /saas/users after a change: ${first.toFixed(0)} ms for ${users.items.length} users, ${usersBytes} bytes ${first < 400 ? '(ok)' : '(over the 400 ms target)'}`,
  )
  if (first >= 400) status = 1
  const usersFloor = await floorOf(usersBytes, 16)
  const usersRun = wrkRun({ url: `${base}/saas/users`, headers: { Cookie: operator.cookie }, connections: 16, seconds: SECONDS })
  report('GET /saas/users', usersRun, usersFloor, 'floor', usersRun.p99 <= 3 * usersFloor.p99)

  // An API key against the operator's session on the same read.
  const key = await operator.call('POST', '/saas/api-keys', { name: '基准', scopes: ['catalog.read'], expiresAt: '' })
  const session = wrkRun({ url: `${base}/games`, headers: { Cookie: operator.cookie }, connections: 64, seconds: SECONDS })
  const withKey = wrkRun({ url: `${base}/games`, headers: { Authorization: `Bearer ${key.token}` }, connections: 64, seconds: SECONDS })
  report('GET /games with an API key', withKey, session, 'session', withKey.p99 <= 1.15 * session.p99 && withKey.rate >= 0.9 * session.rate)
}

try {
  await main()
} catch (e) {
  console.error(e)
  status = 1
} finally {
  await svc.stop()
}
process.exitCode = status
