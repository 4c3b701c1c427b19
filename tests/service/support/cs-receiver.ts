// A receiver of the customer-service push, written as a dealer's side would be:
// it checks the signature with an HMAC of its own (constant-time comparison),
// refuses a timestamp more than 300 s from its clock, and treats an event id it
// has already handled as done. Tests script its answers.
import { createHmac, timingSafeEqual } from 'node:crypto'
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'

export interface Received {
  eventId: string
  body: any
  raw: string
  headers: IncomingMessage['headers']
  verified: boolean
  repeat: boolean
  answered: number
}

// What to do with the next request: an answer status, optionally after a delay or with a Location.
export interface Script {
  status: number
  delayMs?: number
  location?: string
}

export interface Receiver {
  url: string
  secret: string
  received: Received[]
  handled: Set<string>
  script: Script[]
  close: () => Promise<void>
}

export function verify(secret: string, timestamp: string, raw: string, signature: string): boolean {
  const expected = createHmac('sha256', secret).update(`${timestamp}.${raw}`).digest()
  const given = Buffer.from(signature, 'hex')
  return given.length === expected.length && timingSafeEqual(given, expected)
}

export async function startReceiver(): Promise<Receiver> {
  const r: Receiver = { url: '', secret: '', received: [], handled: new Set(), script: [], close: async () => {} }
  const server: Server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const chunks: Buffer[] = []
    req.on('data', (c: Buffer) => chunks.push(c))
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8')
      const ts = String(req.headers['x-orv-timestamp'] ?? '')
      const sig = String(req.headers['x-orv-signature'] ?? '')
      const fresh = Math.abs(Date.now() / 1000 - Number(ts)) <= 300
      const verified = fresh && verify(r.secret, ts, raw, sig)
      let body: any = null
      try {
        body = JSON.parse(raw)
      } catch {}
      const eventId = body?.eventId ?? ''
      const repeat = r.handled.has(eventId)
      const step = r.script.shift() ?? { status: verified ? 204 : 401 }
      r.received.push({ eventId, body, raw, headers: req.headers, verified, repeat, answered: step.status })
      // The event is handled on receipt; a slow answer does not make it new again.
      if (step.status >= 200 && step.status < 300 && verified) r.handled.add(eventId)
      const answer = () => {
        res.writeHead(step.status, step.location ? { Location: step.location } : {})
        res.end('receiver answer that must never reach the service logs')
      }
      if (step.delayMs) setTimeout(answer, step.delayMs)
      else answer()
    })
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  r.url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/hook`
  r.close = () =>
    new Promise<void>((resolve) => {
      server.closeAllConnections()
      server.close(() => resolve())
    })
  return r
}
