// Serves the stand-in buyers' site (selection-site/) on a free loopback port for the end-to-end
// tests: "/s/{code}" and "/s/{code}/{accessCode}" answer its page, /config.js names the service.
import { createServer, type Server } from 'node:http'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import type { AddressInfo } from 'node:net'

const dir = fileURLToPath(new URL('./selection-site/', import.meta.url))

export interface SelectionSite {
  origin: string
  close: () => Promise<void>
}

export async function startSelectionSite(serviceOrigin: string): Promise<SelectionSite> {
  const html = readFileSync(`${dir}index.html`)
  const script = readFileSync(`${dir}site.js`)
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://site').pathname
    const send = (type: string, body: string | Buffer) => {
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' })
      res.end(body)
    }
    if (path === '/config.js') send('text/javascript', `window.ORV_SERVICE = ${JSON.stringify(serviceOrigin)}\n`)
    else if (path === '/site.js') send('text/javascript', script)
    else if (path.startsWith('/s/')) send('text/html; charset=utf-8', html)
    else {
      res.writeHead(404)
      res.end()
    }
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  }
}
