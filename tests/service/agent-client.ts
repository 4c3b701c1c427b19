// A scripted login machine for the black-box tests: pairs through the real
// JWE endpoint and speaks the channel protocol over `ws`.
import WebSocket from 'ws'
import type { Service } from './harness'

export const agentProtocol = 'orv-agent.1'

export interface PairedDevice {
  deviceId: string
  token: string
  owner: { kind: 'tenant' | 'platform'; tenantId?: string; tenantName: string }
  userName: string
}

export interface Workspace {
  kind: 'tenant' | 'platform'
  tenantId?: string
}

// The raw answer of POST /agent/pair.
export async function pairAnswer(
  svc: Service,
  user: { username: string; password: string },
  deviceName: string,
  workspace?: Workspace,
  extra: Record<string, unknown> = {},
) {
  return svc.client().postEncrypted('/agent/pair', {
    username: user.username,
    password: user.password,
    deviceName,
    os: 'linux',
    version: '1.0.0-test',
    ...(workspace ? { workspace } : {}),
    ...extra,
  })
}

// Pairs a device; throws unless the service hands out a token.
export async function pairDevice(
  svc: Service,
  user: { username: string; password: string },
  deviceName: string,
  workspace?: Workspace,
): Promise<PairedDevice> {
  const res = await pairAnswer(svc, user, deviceName, workspace)
  if (res.status !== 200 || !res.body?.token) throw new Error(`pairing failed: ${res.status} ${res.text}`)
  return res.body as PairedDevice
}

export interface AgentClient {
  ws: WebSocket
  welcome: any
  // Every message received so far, in order.
  received: any[]
  // The next not yet taken message of that kind (waits for it).
  next: (kind: string, timeoutMs?: number) => Promise<any>
  send: (msg: Record<string, unknown>) => void
  close: (code?: number) => void
  // The close code once the channel is closed (either side).
  closed: Promise<number>
  // Stops the automatic heartbeat (to let the service see silence).
  silence: () => void
}

export interface ConnectOptions {
  capacity?: number
  deviceName?: string
  version?: string
  resume?: unknown[]
  heartbeatMs?: number // default 10 s; 0: none
  hello?: boolean // default true: sends hello and waits for welcome
  headers?: Record<string, string>
  protocol?: string
  service?: Service // for messages about another instance
}

export function channelUrl(svc: Service): string {
  return `${svc.origin.replace(/^http/, 'ws')}/api/v1/agent/channel`
}

// Opens a channel; with hello (the default) resolves after `welcome`.
export async function connectAgent(svc: Service, token: string, opts: ConnectOptions = {}): Promise<AgentClient> {
  const ws = new WebSocket(channelUrl(svc), opts.protocol ?? agentProtocol, {
    headers: { Authorization: `Bearer ${token}`, ...opts.headers },
  })
  const received: any[] = []
  const taken = new Set<number>()
  const waiters: Array<() => void> = []
  let closeCode: number | null = null
  const closed = new Promise<number>((resolve) => {
    ws.on('close', (code) => {
      closeCode = code
      resolve(code)
      for (const w of waiters.splice(0)) w()
    })
  })
  ws.on('message', (data) => {
    try {
      received.push(JSON.parse(data.toString()))
    } catch {
      received.push({ t: '?', raw: data.toString() })
    }
    for (const w of waiters.splice(0)) w()
  })
  await new Promise<void>((resolve, reject) => {
    ws.once('open', () => resolve())
    ws.once('unexpected-response', (_req, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)))
    ws.once('error', reject)
  })
  ws.on('error', () => {})
  const next = (kind: string, timeoutMs = 5000) =>
    new Promise<any>((resolve, reject) => {
      const end = Date.now() + timeoutMs
      const look = () => {
        const i = received.findIndex((m, k) => !taken.has(k) && m.t === kind)
        if (i >= 0) {
          taken.add(i)
          return resolve(received[i])
        }
        if (closeCode !== null) return reject(new Error(`channel closed (${closeCode}) before "${kind}"`))
        const left = end - Date.now()
        if (left <= 0) return reject(new Error(`no "${kind}" within ${timeoutMs} ms`))
        const timer = setTimeout(look, left)
        waiters.push(() => {
          clearTimeout(timer)
          look()
        })
      }
      look()
    })
  const send = (msg: Record<string, unknown>) => ws.send(JSON.stringify(msg))
  let beat: NodeJS.Timeout | undefined
  const heartbeatMs = opts.heartbeatMs ?? 10_000
  if (heartbeatMs > 0) {
    beat = setInterval(() => {
      if (ws.readyState === WebSocket.OPEN) send({ t: 'hb', inFlight: 0, pendingResults: 0 })
    }, heartbeatMs)
    void closed.then(() => clearInterval(beat))
  }
  const client: AgentClient = {
    ws,
    welcome: undefined,
    received,
    next,
    send,
    close: (code = 1000) => ws.close(code),
    closed,
    silence: () => clearInterval(beat),
  }
  if (opts.hello ?? true) {
    send({
      t: 'hello',
      version: opts.version ?? '1.0.0-test',
      deviceName: opts.deviceName ?? 'test-device',
      os: 'linux',
      capacity: opts.capacity ?? 8,
      resume: opts.resume ?? [],
    })
    client.welcome = await next('welcome')
  }
  return client
}

// Status and body of an upgrade the service refuses (null when it upgrades).
export async function refusedUpgrade(
  svc: Service,
  headers: Record<string, string>,
  protocol: string | undefined = agentProtocol,
): Promise<{ status: number; body: any } | null> {
  const ws = new WebSocket(channelUrl(svc), protocol ? [protocol] : [], { headers })
  return new Promise((resolve, reject) => {
    ws.once('open', () => {
      ws.close()
      resolve(null)
    })
    ws.once('unexpected-response', (_req, res) => {
      let text = ''
      res.on('data', (d: Buffer) => (text += d.toString()))
      res.on('end', () => {
        let body: any
        try {
          body = JSON.parse(text)
        } catch {
          body = text
        }
        resolve({ status: res.statusCode ?? 0, body })
      })
    })
    ws.once('error', (e) => reject(e))
  })
}
