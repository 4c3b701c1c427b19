// Catalogue records that game accounts use cannot be dropped, re-coded or
// re-typed; unused ones still can.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomUUID } from 'node:crypto'
import { registerTenant, signInOperator, type Client, type Service, startService } from './harness'

let svc: Service
let op: Client
let tenant: Client

beforeAll(async () => {
  svc = await startService()
  op = (await signInOperator(svc)).client
  tenant = (await registerTenant(svc, op)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

function refused(res: { status: number; body: any }, message: string) {
  expect(res.status).toBe(400)
  expect(res.body.message).toBe(message)
}

describe('usage by game accounts', () => {
  it('refuses to drop or change what an account uses', async () => {
    const game = (await op.post('/games', { name: '永劫无间', code: '' })).body
    const base = `/games/${game.id}`
    const types = [
      { name: '安卓', code: 'AQ', enabled: true },
      { name: '苹果', code: 'IOS', enabled: true },
    ]
    expect((await op.patch(base, { accountTypes: types })).status).toBe(200)
    const region = (await op.post('/game-servers', { gameId: game.id, parentId: '', name: '大区一' })).body
    const server = (await op.post('/game-servers', { gameId: game.id, parentId: region.id, name: '一服' })).body
    const group = (await op.post(`${base}/attribute-groups`, { name: '资料', sortOrder: 0, enabled: true })).body
    const def = (extra: Record<string, unknown>) => ({
      groupId: group.id,
      rules: {},
      sortOrder: 0,
      enabled: true,
      requiredOnIntake: false,
      requiredOnListing: false,
      isPublic: false,
      filterable: false,
      ...extra,
    })
    const rank = (
      await op.post(`${base}/attribute-definitions`, def({ code: 'rank', label: '段位', controlType: 'select', valueType: 'option' }))
    ).body
    const note = (
      await op.post(`${base}/attribute-definitions`, def({ code: 'note', label: '说明', controlType: 'text', valueType: 'string' }))
    ).body
    const gold = (
      await op.post(`${base}/attribute-options`, { attributeId: rank.id, code: 'gold', label: '黄金', enabled: true, sortOrder: 0 })
    ).body
    const silver = (
      await op.post(`${base}/attribute-options`, { attributeId: rank.id, code: 'silver', label: '白银', enabled: true, sortOrder: 1 })
    ).body

    const account = await tenant.postEncrypted(
      '/game-accounts',
      {
        gameId: game.id,
        accountType: 'AQ',
        serverId: server.id,
        loginAccount: 'player-001',
        password: 'secret-001',
        realNameStatus: '可二次',
        costPrice: '100',
        gameAttributes: { [rank.id]: gold.id },
      },
      { 'Idempotency-Key': randomUUID() },
    )
    expect(account.status, account.text).toBeLessThan(300)

    refused(await op.patch(base, { accountTypes: [types[1]] }), '账号类型「安卓」已有账号使用，不能删除，可停用')
    refused(
      await op.patch(base, { accountTypes: [{ ...types[0], code: 'AZ' }, types[1]] }),
      '账号类型「安卓」已有账号使用，不能删除，可停用',
    )
    expect((await op.patch(base, { accountTypes: [{ ...types[0], enabled: false }] })).status).toBe(200)
    refused(await op.patch(base, { code: 'YJWJ2' }), '已有账号使用该游戏，编码不能修改')
    refused(await op.delete(`/game-servers/${server.id}`), '已有账号使用该区服，不能删除，可停用')
    refused(await op.patch(`/game-servers/${server.id}`, { code: 'S9' }), '已有账号使用该区服，编码不能修改')
    refused(await op.delete(`${base}/attribute-definitions/${rank.id}`), '已有账号使用的字段不能删除，请改为停用')
    refused(await op.delete(`${base}/attribute-groups/${group.id}`), '分组内的字段「段位」已有账号使用，不能删除分组，请改为停用')
    refused(
      await op.patch(`${base}/attribute-definitions/${rank.id}`, { controlType: 'multi_select', valueType: 'option_list' }),
      '段位：已有账号使用的字段不能更改值类型',
    )
    refused(await op.delete(`${base}/attribute-options/${gold.id}`), '已有账号使用的选项不能删除，请改为停用')

    // What no account uses still goes.
    expect((await op.delete(`${base}/attribute-options/${silver.id}`)).status).toBe(204)
    expect((await op.delete(`${base}/attribute-definitions/${note.id}`)).status).toBe(204)
    expect((await op.patch(`/game-servers/${server.id}`, { enabled: false })).body.enabled).toBe(false)
  })
})
