// The connection cap: at the cap the longest idle connection makes room, so a
// flood of idle connections never shuts out normal requests.
import { afterAll, beforeAll, expect, it } from 'vitest'
import { connect, type Socket } from 'node:net'
import { request } from 'node:http'
import { startService, type Service } from './harness'

const CAP = 8
let svc: Service
const held: Socket[] = []

beforeAll(async () => {
  svc = await startService({ args: ['--max-connections', String(CAP)] })
})
afterAll(async () => {
  for (const s of held) s.destroy()
  await svc?.cleanup()
})

// One request on a connection of its own.
function statusOnNewConnection(path: string): Promise<number | string> {
  return new Promise((resolve) => {
    const req = request({ host: '127.0.0.1', port: svc.port, path, agent: false, timeout: 5000 }, (res) => {
      res.resume()
      res.on('end', () => resolve(res.statusCode ?? 0))
    })
    req.on('timeout', () => req.destroy(new Error('timeout')))
    req.on('error', (e: NodeJS.ErrnoException) => resolve(e.code ?? e.message))
    req.end()
  })
}

async function holdIdle(count: number, closed: Set<Socket>): Promise<Socket[]> {
  const group: Socket[] = []
  for (let i = 0; i < count; i++) {
    const s = connect(svc.port, '127.0.0.1')
    s.on('error', () => {})
    s.on('close', () => closed.add(s))
    held.push(s)
    group.push(s)
    await new Promise((r) => s.once('connect', r))
  }
  await new Promise((r) => setTimeout(r, 300))
  return group
}

it('closes the longest idle connections first and answers normal requests while a flood is held', async () => {
  expect(svc.output()).toContain(`accepts at most ${CAP} connections`)
  const closed = new Set<Socket>()
  const older = await holdIdle(CAP, closed)
  const newer = await holdIdle(CAP, closed)
  expect(older.filter((s) => closed.has(s))).toHaveLength(CAP)
  expect(newer.filter((s) => closed.has(s))).toHaveLength(0)
  await holdIdle(CAP, closed) // three times the cap opened in all
  const answers = []
  for (let i = 0; i < 20; i++) answers.push(await statusOnNewConnection('/api/v1/auth/status'))
  expect(answers).toEqual(Array(20).fill(200))
})
