// Connection flood against a running service: node reliability.mjs ORIGIN CAP PID
// Holds FLOOD_FACTOR x CAP idle connections (reopening each one the service
// closes, unless REOPEN=0) while REQUESTS normal requests are made one connection each, 16 at a
// time; prints how many were answered and how.
import { connect } from 'node:net'
import { request } from 'node:http'
import { readFileSync } from 'node:fs'

const [origin, capText, pid] = process.argv.slice(2)
const url = new URL(origin)
const cap = Number(capText)
const flood = Math.round(cap * Number(process.env.FLOOD_FACTOR ?? 1.2))
const requests = Number(process.env.REQUESTS ?? 1000)
const reopen = process.env.REOPEN !== '0' // REOPEN=0: closed flood connections stay closed

let holding = true
let open = 0
let reopened = 0
function hold() {
  const s = connect(Number(url.port), url.hostname)
  let connected = false
  s.on('connect', () => { connected = true; open++ })
  s.on('error', () => {})
  s.on('close', () => {
    if (connected) open--
    if (holding && reopen) { reopened++; setTimeout(hold, 5) }
  })
}
for (let i = 0; i < flood; i++) hold()

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const cpuTicks = () => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return Number(f[11]) + Number(f[12]) // utime + stime, in clock ticks (100/s)
}

for (let i = 0; i < 100 && open < flood; i++) await sleep(50)
console.log(`flood: ${flood} idle connections opened (${open} open now)`)
const t0 = cpuTicks()
await sleep(2000)
console.log(`service CPU while the idle flood is held: ${(cpuTicks() - t0) / 2}% of one core`)

function one() {
  return new Promise((resolve) => {
    const req = request({ host: url.hostname, port: url.port, path: '/api/v1/auth/status', agent: false, timeout: 10000 }, (res) => {
      res.resume()
      res.on('end', () => resolve(String(res.statusCode)))
    })
    req.on('timeout', () => req.destroy(new Error('timeout')))
    req.on('error', (e) => resolve(e.code ?? e.message))
    req.end()
  })
}
const outcomes = new Map()
let next = 0
const started = Date.now()
await Promise.all(Array.from({ length: 16 }, async () => {
  while (next < requests) {
    next++
    const r = await one()
    outcomes.set(r, (outcomes.get(r) ?? 0) + 1)
  }
}))
const answered = outcomes.get('200') ?? 0
console.log(`normal requests: ${answered} of ${requests} answered 200 in ${((Date.now() - started) / 1000).toFixed(1)} s; ` +
  [...outcomes].map(([k, v]) => `${k}: ${v}`).join(', '))
console.log(`flood connections closed by the service and reopened: ${reopened}`)
holding = false
process.exit(answered === requests ? 0 : 1)
