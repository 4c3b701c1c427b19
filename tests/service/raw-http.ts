// One HTTP/1.1 request written byte for byte: paths, query strings and header
// values go out exactly as given (fetch would re-encode or refuse some of them).
import { connect } from 'node:net'

export interface RawAnswer {
  status: number
  headers: Record<string, string>
  body: any
  text: string
}

export function rawRequest(
  port: number,
  method: string,
  target: string,
  headers: Record<string, string | Buffer> = {},
  body: string | Buffer = '',
): Promise<RawAnswer> {
  const payload = typeof body === 'string' ? Buffer.from(body) : body
  const head: Buffer[] = [Buffer.from(`${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n`, 'latin1')]
  for (const [k, v] of Object.entries(headers))
    head.push(Buffer.from(`${k}: `), typeof v === 'string' ? Buffer.from(v) : v, Buffer.from('\r\n'))
  if (payload.length || ['POST', 'PUT', 'PATCH'].includes(method)) head.push(Buffer.from(`Content-Length: ${payload.length}\r\n`))
  head.push(Buffer.from('\r\n'), payload)
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = []
    const s = connect(port, '127.0.0.1', () => s.end(Buffer.concat(head)))
    s.setTimeout(30_000, () => s.destroy(new Error(`no answer to ${method} ${target.slice(0, 80)}`)))
    s.on('data', (d: Buffer) => chunks.push(d))
    s.on('error', reject)
    s.on('close', () => {
      const all = Buffer.concat(chunks).toString('utf8')
      const split = all.indexOf('\r\n\r\n')
      const lines = all.slice(0, split).split('\r\n')
      const status = Number(lines[0]?.split(' ')[1] ?? 0)
      const hdrs: Record<string, string> = {}
      for (const l of lines.slice(1)) {
        const c = l.indexOf(':')
        hdrs[l.slice(0, c).toLowerCase()] = l.slice(c + 1).trim()
      }
      const text = all.slice(split + 4) // the service always sends Content-Length
      let parsed: any
      try {
        parsed = text ? JSON.parse(text) : undefined
      } catch {
        parsed = undefined
      }
      resolve({ status, headers: hdrs, body: parsed, text })
    })
  })
}
