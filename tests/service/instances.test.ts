// Several instances on one PostgreSQL database (PostgreSQL runs only): one
// schema, shared sessions, one key, and a jti used on one instance refused on
// the other.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { signInOperator, startService, testDatabase, type Service } from './harness'

let a: Service
let b: Service
let dataB: string

describe.skipIf(!testDatabase)('two instances on one PostgreSQL database', () => {
  beforeAll(async () => {
    a = await startService()
    dataB = mkdtempSync(join(tmpdir(), 'orv-svc-b-'))
    copyFileSync(join(a.dataDir, 'data.key'), join(dataB, 'data.key'))
    b = await startService({ dataDir: dataB, database: a.database, adminUsername: a.adminUsername, adminPassword: a.adminPassword })
  })
  afterAll(async () => {
    await b?.cleanup()
    await a?.cleanup()
    rmSync(dataB, { recursive: true, force: true })
  })

  it('shares the key, the sessions and the replay store', async () => {
    expect(b.output()).not.toMatch(/password:/) // the operator exists already
    const ka = (await a.client().get('/common/jwe/public_keys')).body.keys[0]
    const kb = (await b.client().get('/common/jwe/public_keys')).body.keys[0]
    expect(kb).toEqual(ka)
    const { client } = await signInOperator(a)
    const onB = b.client()
    onB.cookies = new Map(client.cookies)
    expect((await onB.get('/auth/me')).body.username).toBe(a.adminUsername)
    // a token sent to A cannot be replayed on B
    const token = await client.jwe({ username: a.adminUsername, password: a.adminPassword, rememberAccount: false, client: 'web' })
    const send = (s: Service) => s.client().request('POST', '/auth/login', { body: token, headers: { 'Content-Type': 'application/jose' } })
    expect((await send(a)).status).toBe(204)
    expect((await send(b)).status).toBe(400)
    // a logout on A ends the session for writes on B at once
    await client.post('/auth/logout')
    expect((await onB.post('/navigation/recent', { path: '/x' })).status).toBe(401)
  })

  it('refuses to start with another data key', async () => {
    const other = mkdtempSync(join(tmpdir(), 'orv-svc-c-'))
    await expect(startService({ dataDir: other, database: a.database })).rejects.toThrow(/data\.key|JWE key/)
    rmSync(other, { recursive: true, force: true })
  })
})
