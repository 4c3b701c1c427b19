// The setting of the directory and snapshot tests: the stand-in marketplace,
// a service pointed at it, the operator with a paired platform login machine,
// and helpers for sync accounts and their sign-in.
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signInOperator, startService, type Client, type Service } from './harness'
import { connectAgent, pairDevice, type AgentClient } from './agent-client'
import { startMarket, type Market } from './market'
import { startPlatformRunner, type PlatformRunner } from './platform-runner'

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

export async function until<T>(probe: () => Promise<T>, ok: (v: T) => boolean, timeoutMs = 20_000): Promise<T> {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await probe()
    if (ok(v)) return v
    if (Date.now() > end) throw new Error(`condition not met in time; last: ${JSON.stringify(v).slice(0, 2000)}`)
    await sleep(100)
  }
}

export const sellers = [
  { platform: 'pangxie', account: 'px_merchant', password: 'px-pass-1', identity: 'merchant' },
  { platform: 'pangxie', account: 'px_personal', password: 'px-pass-2', identity: 'personal' },
  { platform: 'panzhi', account: 'pz_merchant', password: 'pz-pass-1' },
]

export interface PlatformFixture {
  svc: Service
  market: Market
  op: Client
  token: string
  runner: PlatformRunner | null
  // Starts (or restarts) the platform login machine.
  startRunner: () => Promise<PlatformRunner>
  stopRunner: () => Promise<void>
  // Creates the platform's sync account (JWE) and answers its id.
  syncAccount: (platform: 'pangxie' | 'panzhi', accountType?: string) => Promise<string>
  // Signs the sync account in with a stand-in seller, through the platform login machine.
  signIn: (loginId: string, platform: 'pangxie' | 'panzhi', account: string, identity?: string) => Promise<void>
  cleanup: () => Promise<void>
}

export async function platformFixture(seed: Record<string, unknown> = {}): Promise<PlatformFixture> {
  const market = await startMarket({ seed: { sellers, ...seed } })
  const svc = await startService({
    args: [
      '--platform-url',
      `pangxie=${market.urls.pangxie}`,
      '--platform-url',
      `panzhi=${market.urls.panzhi}`,
      // Captures back to back: the 1 s spacing only protects the real platforms.
      '--config-capture-gap',
      '0',
    ],
  })
  const signed = await signInOperator(svc)
  const { token } = await pairDevice(svc, { username: signed.username, password: signed.password }, 'ops-pc', { kind: 'platform' })
  const f: PlatformFixture = {
    svc,
    market,
    op: signed.client,
    token,
    runner: null,
    startRunner: async () => {
      f.runner = await startPlatformRunner(svc, token, market)
      return f.runner
    },
    stopRunner: async () => {
      f.runner?.stop()
      if (f.runner) await f.runner.agent.closed
      f.runner = null
      // the service drops the machine's presence once it has read the close, a moment after the client saw it
      await until(
        () => f.op.get('/saas/platform-agent'),
        (r) => r.body?.agent?.online !== true,
      )
    },
    syncAccount: async (platform, accountType) => {
      const res = await f.op.postEncrypted('/saas/sync-accounts', { channelCode: platform, ...(accountType ? { accountType } : {}) })
      if (res.status !== 201) throw new Error(`sync account: ${res.status} ${res.text}`)
      return res.body.id as string
    },
    signIn: async (loginId, platform, account, identity = 'merchant') => {
      const own = f.runner ? null : await connectAgent(svc, token)
      const agent: AgentClient = f.runner ? f.runner.agent : own!
      try {
        const s = await market.session(platform, account)
        const id = `m-${randomBytes(3).toString('hex')}`
        agent.send({
          t: 'login.captured',
          id,
          loginId,
          platform,
          cookies: s.cookieHeader.split('; ').map((kv) => {
            const eq = kv.indexOf('=')
            return {
              name: kv.slice(0, eq),
              value: kv.slice(eq + 1),
              domain: '127.0.0.1',
              path: '/',
              expires: 0,
              secure: false,
              httpOnly: true,
              sameSite: 'Lax',
            }
          }),
          userAgent: 'Mozilla/5.0 test',
          externalUserId: s.userId,
          identity,
          nickname: account,
          exchanges: [],
        })
        const answer = await until(
          async () => agent.received.find((m) => m.re === id),
          (m) => !!m,
          10_000,
        )
        if (answer.t !== 'login.saved') throw new Error(`sign-in refused: ${JSON.stringify(answer)}`)
      } finally {
        if (own) {
          own.close()
          await own.closed
        }
      }
    },
    cleanup: async () => {
      f.runner?.stop()
      await svc.cleanup()
      await market.stop()
    },
  }
  return f
}

// A 螃蟹 directory game of the stand-in.
export function directoryGame(id: number, name = `目录游戏${id}`, extra: Record<string, unknown> = {}) {
  return { id: String(id), name, opened: id % 3 !== 0, batchImport: id % 2 === 0, templateDate: '2026-12-01', ...extra }
}

const stamp = '2026-01-01T00:00:00.000Z'

// A platform user holding exactly `perms` (a tenant employee given a platform role).
export async function platformUser(svc: Service, operator: Client, perms: string[]) {
  const tag = randomBytes(3).toString('hex')
  const { client: boss } = await registerTenant(svc, operator, `pu${tag}`)
  const dep = (await boss.post('/departments', { name: `平台${tag}` })).body
  const username = `pu${tag}`
  const emp = (await boss.postEncrypted('/employees', { name: '平台员工', departmentId: dep.id, username, password: 'Password-1' })).body
  dbExec(
    svc,
    `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('pr-${tag}', 'r-${tag}', '角色${tag}', 1, '${JSON.stringify(perms)}', '${stamp}', '${stamp}'); INSERT INTO user_platform_roles (user_id, role_id) VALUES ('${emp.id}', 'pr-${tag}')`,
  )
  const c = svc.client()
  const login = await c.login(username, 'Password-1')
  if (login.status !== 204) throw new Error(`sign-in failed: ${login.status}`)
  return { client: c, userId: emp.id as string, username }
}
