// A scripted platform login machine for the directory and snapshot tests: it
// takes `item.run` messages and reads the stand-in marketplace itself (the
// directory, the 盼之 game list and the publish pages with their cascading
// server selectors), answering in the shape the platform layer gives.
import type { Service } from './harness'
import { connectAgent, type AgentClient } from './agent-client'
import type { Market } from './market'

type Json = any

export interface Outcome {
  data?: Json
  failure?: { kind: string; message: string }
}

async function platformGet(base: string, path: string, cookie: string): Promise<{ status: number; body: Json }> {
  const res = await fetch(base + path, { headers: cookie ? { Cookie: cookie } : {} })
  const text = await res.text()
  let body: Json
  try {
    body = JSON.parse(text)
  } catch {
    body = undefined
  }
  return { status: res.status, body }
}

function pangxieFailure(r: { status: number; body: Json }): Outcome['failure'] | undefined {
  if (r.status !== 200 || !r.body) return { kind: 'http', message: `交易平台服务异常（HTTP ${r.status}），请稍后重试` }
  if (r.body.code === 1001) return { kind: 'session-expired', message: '平台登录已失效，请重新登录' }
  if (r.body.code !== 0) return { kind: 'business', message: r.body.msg }
  return undefined
}

function panzhiFailure(r: { status: number; body: Json }): Outcome['failure'] | undefined {
  if (r.status === 401) return { kind: 'session-expired', message: '平台登录已失效，请重新登录' }
  if (r.status === 400 || r.status === 404 || r.status === 409) return { kind: 'business', message: r.body?.error?.message ?? '' }
  if (r.status !== 200 || !r.body?.ok) return { kind: 'http', message: `交易平台服务异常（HTTP ${r.status}），请稍后重试` }
  return undefined
}

function combinations(selectors: Array<{ key: string; values: string[] }>): Array<Record<string, string>> {
  let out: Array<Record<string, string>> = [{}]
  for (const s of selectors) {
    const next: Array<Record<string, string>> = []
    for (const c of out) for (const v of s.values) next.push({ ...c, [s.key]: v })
    out = next
  }
  return out
}

async function runOp(market: Market, platform: string, op: string, params: Json, cookie: string): Promise<Outcome> {
  const base = market.urls[platform as 'pangxie' | 'panzhi']
  if (platform === 'pangxie' && op === 'catalog.directory') {
    const r = await platformGet(base, `/api/game/directory?page=${params.page ?? 1}&pageSize=${params.pageSize ?? 20}`, cookie)
    const f = pangxieFailure(r)
    if (f) return { failure: f }
    const d = r.body.data
    return {
      data: {
        items: d.list.map((g: Json) => ({
          gameId: String(g.gameId),
          name: g.gameName,
          icon: g.icon,
          opened: g.opened,
          batchImport: g.batchImport,
          templateUrl: g.templateUrl,
          templateDate: g.templateDate,
        })),
        page: d.page,
        pages: d.pages,
        total: d.total,
      },
    }
  }
  if (platform === 'panzhi' && op === 'catalog.games') {
    const r = await platformGet(base, '/api/v1/games', cookie)
    const f = panzhiFailure(r)
    if (f) return { failure: f }
    return { data: r.body.result.map((g: Json) => ({ id: String(g.gameId), name: g.gameName })) }
  }
  if (op === 'catalog.publish-config') {
    const game = String(params.gameId)
    let fields: Json[], selectors: Json[], shots: Json[]
    if (platform === 'pangxie') {
      const r = await platformGet(base, `/api/game/publish-config?gameId=${encodeURIComponent(game)}`, cookie)
      const f = pangxieFailure(r)
      if (f) return { failure: f }
      ;({ fields, selectors, shots } = r.body.data)
    } else {
      const r = await platformGet(base, `/api/v1/games/${encodeURIComponent(game)}/form`, cookie)
      const f = panzhiFailure(r)
      if (f) return { failure: f }
      const form = r.body.result
      const control = (t: string) => (t === 'radio' || t === 'select' || t === 'checkbox' || t === 'input' ? t : 'input')
      fields = form.attributes.map((a: Json) => ({
        key: a.attrKey,
        label: a.attrName,
        required: a.mandatory,
        control: control(a.inputType),
        options: a.values.map((v: Json) => ({ value: v.code, label: v.name })),
        modes: a.scenes,
      }))
      selectors = form.selectors.map((s: Json) => ({
        key: s.selectorKey,
        label: s.selectorName,
        options: s.values.map((v: Json) => ({ value: v.code, label: v.name })),
      }))
      shots = form.screenshotModes.map((s: Json) => ({ key: s.code, label: s.name }))
    }
    const servers: Json[] = []
    const errors: Json[] = []
    const combos = combinations(selectors.map((s: Json) => ({ key: s.key, values: s.options.map((o: Json) => o.value) })))
    for (const combo of combos) {
      const query = Object.entries(combo)
        .map(([k, v]) => `&${encodeURIComponent(k)}=${encodeURIComponent(v)}`)
        .join('')
      const path =
        platform === 'pangxie'
          ? `/api/game/servers?gameId=${encodeURIComponent(game)}${query}`
          : `/api/v1/games/${encodeURIComponent(game)}/servers?${query.slice(1)}`
      const r = await platformGet(base, path, cookie)
      const f = platform === 'pangxie' ? pangxieFailure(r) : panzhiFailure(r)
      if (f?.kind === 'business') {
        errors.push({ combo, message: f.message })
        continue
      }
      if (f) return { failure: f }
      const raw = platform === 'pangxie' ? r.body.data.servers : r.body.result.servers
      const walk = (nodes: Json[]): Json[] =>
        nodes.map((n) => {
          const node: Json = { id: String(n.id ?? n.serverId), name: n.name ?? n.serverName }
          if (n.children) node.children = walk(n.children)
          return node
        })
      servers.push({ combo, servers: walk(raw) })
    }
    return {
      data: {
        gameId: game,
        fields: fields.map((f: Json) => ({
          key: f.key,
          label: f.label,
          required: f.required,
          control: f.control,
          options: f.options,
          modes: f.modes,
        })),
        selectors,
        servers,
        shots,
        combos: combos.length,
        truncated: false,
        errors,
      },
    }
  }
  return { failure: { kind: 'unsupported', message: '不支持该操作' } }
}

export interface PlatformRunner {
  agent: AgentClient
  // Operations run so far ("op platform params").
  ran: string[]
  // Answers an item instead of the stand-in when it returns an outcome (failure injection).
  override?: (op: string, platform: string, params: Json) => Outcome | undefined
  stop: () => void
}

// Connects a paired platform device and runs every item handed to it.
export async function startPlatformRunner(svc: Service, token: string, market: Market): Promise<PlatformRunner> {
  const agent = await connectAgent(svc, token, { capacity: 4 })
  const sessions = new Map<string, string>()
  const ran: string[] = []
  let stopped = false
  const runner: PlatformRunner = {
    agent,
    ran,
    stop: () => {
      stopped = true
      agent.close()
    },
  }
  const loop = async () => {
    while (!stopped) {
      let run: Json
      try {
        run = await agent.next('item.run', 60_000)
      } catch {
        if (stopped) return
        continue
      }
      if (run.login?.session) sessions.set(run.login.id, run.login.session.cookies.map((c: Json) => `${c.name}=${c.value}`).join('; '))
      const cookie = run.login ? (sessions.get(run.login.id) ?? '') : ''
      ran.push(`${run.op} ${run.platform} ${JSON.stringify(run.params)}`)
      let outcome: Outcome
      try {
        outcome =
          runner.override?.(run.op, run.platform, run.params ?? {}) ?? (await runOp(market, run.platform, run.op, run.params ?? {}, cookie))
      } catch (e) {
        outcome = { failure: { kind: 'network', message: `无法连接交易平台，请稍后重试（${String(e)}）` } }
      }
      agent.send({
        t: 'item.result',
        itemId: run.itemId,
        attempt: run.attempt,
        outcome: outcome.failure ? 'failed' : 'ok',
        ...(outcome.failure ? { failure: outcome.failure } : { data: outcome.data }),
        exchanges: [],
      })
    }
  }
  void loop()
  return runner
}
