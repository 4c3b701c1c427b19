// Communication, risk-control and trail records as the operator reads them: the filters of each
// list, rows without headers, bodies or credentials, the filter options, and details whose sealed
// credentials only the super administrator's view opens, each such view in the operation log.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dbExec, registerTenant, sealWithDataKey, signInOperator, sqlText, startService, type Client, type Service } from './harness'
import { platformUser } from './platform-fixture'

let svc: Service
let op: Client
let viewer: Client
let tenantId = ''
const COOKIE = 'px_sid=SECRET-COOKIE-VALUE'
const TOKEN = 'TOKEN-IN-BODY'

const t0 = Date.now() - 3_600_000
const at = (minutes: number) => new Date(t0 + minutes * 60_000).toISOString()

function insert(table: string, row: Record<string, string | number>) {
  const cols = Object.keys(row)
  const vals = cols.map((c) => (typeof row[c] === 'number' ? String(row[c]) : sqlText(row[c] as string)))
  dbExec(svc, `INSERT INTO ${table} (${cols.join(', ')}) VALUES (${vals.join(', ')})`, { settle: false })
}

beforeAll(async () => {
  svc = await startService()
  op = (await signInOperator(svc)).client
  tenantId = (await registerTenant(svc, op, 'plog')).tenantId
  viewer = (await platformUser(svc, op, ['platform.operation-logs.view'])).client
  const secrets = sealWithDataKey(svc, JSON.stringify({ 'request.Cookie': COOKIE, 'response.body.token': TOKEN }))
  const base = { tenant_id: tenantId, tenant_name: '公司plog', login_id: 'st-1', store_name: '一号店', platform: 'pangxie', method: 'GET' }
  insert('platform_exchanges', {
    ...base,
    id: 'ex-1',
    created_at: at(1),
    operation: 'session.check',
    category: 'session',
    task_code: '',
    note: '巡检登录',
    path: '/api/session',
    url: 'https://px.example/api/session',
    status: 200,
    duration_ms: 35,
    result: 'success',
    request_headers: JSON.stringify({ Cookie: '[已加密]', Accept: '*/*' }),
    response_headers: JSON.stringify({ 'Content-Type': 'application/json' }),
    response_body: '{"ok":true,"token":"[已加密]"}',
    request_size: 0,
    response_size: 31,
    secrets,
  })
  insert('platform_exchanges', {
    ...base,
    id: 'ex-2',
    created_at: at(2),
    operation: 'product.publish',
    category: 'publish',
    task_code: 'TK-1',
    account_number: 'A-100',
    product_id: 'P-200',
    note: '上架 A-100',
    method: 'POST',
    path: '/api/publish',
    url: 'https://px.example/api/publish',
    status: 0,
    result: 'failure',
    error_message: '连接超时',
  })
  insert('platform_exchanges', {
    ...base,
    id: 'ex-3',
    created_at: at(3),
    tenant_id: '',
    login_id: 'acc-9',
    platform: 'panzhi',
    category: 'catalog',
    note: '目录同步',
    url: 'https://pz.example/catalog',
    request_headers: JSON.stringify({ Cookie: '[已加密]' }),
    secrets: 'v1:altered-text',
  })
  const binary = sealWithDataKey(svc, 'iVBORw0KGgo=')
  insert('platform_risk_records', {
    id: 'rk-1',
    created_at: at(4),
    exchange_id: 'ex-2',
    tenant_id: tenantId,
    login_id: 'st-1',
    store_name: '一号店',
    platform: 'pangxie',
    method: 'POST',
    url: 'https://px.example/api/upload',
    status: 403,
    request_headers: JSON.stringify({ Authorization: '[已加密]' }),
    request_body: binary,
    request_base64: 1,
    response_body: '{"code":"RISK"}',
    secrets: sealWithDataKey(svc, JSON.stringify({ 'request.Authorization': 'Bearer RISK-SECRET' })),
  })
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('communication log', () => {
  it('filters by each parameter and answers rows without headers, bodies or credentials', async () => {
    const cases: [string, string[]][] = [
      ['', ['ex-3', 'ex-2', 'ex-1']],
      ['code=A-100', ['ex-2']],
      ['code=P-200', ['ex-2']],
      ['taskCode=TK-1', ['ex-2']],
      ['platform=panzhi', ['ex-3']],
      ['operation=session', ['ex-1']],
      ['result=failure', ['ex-2']],
      [`tenantId=${tenantId}`, ['ex-2', 'ex-1']],
      ['storeId=acc-9', ['ex-3']],
      [`from=${encodeURIComponent(at(2))}&to=${encodeURIComponent(at(2))}`, ['ex-2']],
      ['keyword=巡检', ['ex-1']],
      ['keyword=pz.example', ['ex-3']],
      ['keyword=%25', []],
    ]
    for (const [query, ids] of cases) {
      const res = await op.get(`/system-logs/platform-push?${query}`)
      expect(res.status, query).toBe(200)
      expect(
        res.body.items.map((r: any) => r.id),
        query,
      ).toEqual(ids)
      expect(res.body.total, query).toBe(ids.length)
    }
    const all = await op.get('/system-logs/platform-push')
    expect(all.text).not.toContain('SECRET-COOKIE')
    expect(all.body.items[2]).toMatchObject({
      requestHeaders: {},
      responseHeaders: {},
      requestBody: '',
      responseBody: '',
      decryptedFields: [],
      decryptError: '',
      responseBodySize: 31,
      operation: 'session',
      storeId: 'st-1',
      storeName: '一号店',
      tenantName: '公司plog',
    })
    for (const [query, message] of [
      ['platform=other', '平台的取值无效'],
      ['operation=push', '类别的取值无效'],
      ['event=成功', '不支持的筛选条件：event'],
    ])
      expect((await op.get(`/system-logs/platform-push?${query}`)).body.message, query).toBe(message)
  })

  it('answers the filter options on their literal route', async () => {
    const res = await op.get('/system-logs/platform-push/options')
    expect(res.status).toBe(200)
    expect(res.body.tenants).toContainEqual({ id: tenantId, name: expect.any(String) })
    expect(Array.isArray(res.body.stores)).toBe(true)
  })

  it('decrypts for the super administrator only, audited before the answer', async () => {
    const res = await op.get('/system-logs/platform-push/ex-1')
    expect(res.status).toBe(200)
    expect(res.body.decryptedFields).toEqual(['Cookie', 'token'])
    expect(res.body.decryptError).toBe('')
    expect(res.body.requestHeaders).toEqual({ Accept: ['*/*'], Cookie: [COOKIE] })
    expect(res.body.responseBody).toBe(`{"ok":true,"token":"${TOKEN}"}`)
    const log = await op.get(`/system-logs/operations?keyword=${encodeURIComponent('查看通信日志详情 ex-1')}`)
    expect(log.body.items.map((r: any) => r.action)).toEqual(['查看通信日志详情 ex-1（已解密：Cookie、token）'])

    const other = await viewer.get('/system-logs/platform-push/ex-1')
    expect(other.status).toBe(200)
    expect(other.body.decryptError).toBe('仅超级管理员可查看解密后的凭据')
    expect(other.body.requestHeaders.Cookie).toEqual(['[已加密]'])
    expect(other.text).not.toContain('SECRET-COOKIE')
    expect(other.text).not.toContain(TOKEN)

    const altered = await op.get('/system-logs/platform-push/ex-3')
    expect(altered.body).toMatchObject({ decryptError: '凭据解密失败', decryptedFields: [], requestHeaders: { Cookie: ['[已加密]'] } })
    // a record without secrets writes no audit row
    expect((await op.get('/system-logs/platform-push/ex-2')).body.decryptError).toBe('')
    expect((await op.get(`/system-logs/operations?keyword=${encodeURIComponent('ex-2')}`)).body.total).toBe(0)
    expect((await op.get('/system-logs/platform-push/none')).status).toBe(404)
  })
})

describe('risk-control log', () => {
  it('lists blocked exchanges and opens their sealed binary body for the super administrator', async () => {
    const list = await viewer.get(`/system-logs/platform-risk?tenantId=${tenantId}&keyword=upload`)
    expect(list.body.items.map((r: any) => r.id)).toEqual(['rk-1'])
    expect(list.body.items[0]).toMatchObject({ requestBody: '', requestBodyBase64: true, relayed: false, durationMs: 0 })
    const sealed = await viewer.get('/system-logs/platform-risk/rk-1')
    expect(sealed.body).toMatchObject({ requestBody: '[已加密]', decryptError: '仅超级管理员可查看解密后的凭据' })
    expect(sealed.text).not.toContain('RISK-SECRET')
    const open = await op.get('/system-logs/platform-risk/rk-1')
    expect(open.body).toMatchObject({
      requestBody: 'iVBORw0KGgo=',
      requestBodyBase64: true,
      responseBody: '{"code":"RISK"}',
      requestHeaders: { Authorization: ['Bearer RISK-SECRET'] },
      note: '上架 A-100',
    })
    const log = await op.get(`/system-logs/operations?keyword=${encodeURIComponent('查看风控日志详情 rk-1')}`)
    expect(log.body.total).toBe(1)
    expect((await viewer.get('/system-logs/platform-risk?code=A-100')).body.message).toBe('不支持的筛选条件：code')
    expect((await viewer.get(`/system-logs/platform-risk?keyword=${encodeURIComponent('上架 A-100')}`)).body.total).toBe(1)
  })
})

describe('trail logs', () => {
  beforeAll(() => {
    const row = (id: string, minutes: number, kind: string, extra: Record<string, string>) =>
      insert('trail_logs', {
        id,
        created_at: at(minutes),
        kind,
        tenant_id: tenantId,
        login_id: 'st-1',
        store_name: '一号店',
        platform: 'pangxie',
        ...extra,
      })
    row('tr-1', 10, 'task-steps', {
      event: '执行中',
      task_code: 'TK-1',
      task_type: '上架',
      account_number: 'A-100',
      product_id: 'P-200',
      message: '开始上架',
      detail: '{"taskType":"上架","attempt":2}',
    })
    row('tr-2', 11, 'task-steps', {
      event: '失败',
      result: 'failure',
      task_code: 'TK-2',
      task_type: '下架',
      message: '平台拒绝',
      detail: '{}',
    })
    row('tr-3', 12, 'inventory', {
      event: '新关联',
      task_code: 'TK-3',
      account_number: 'A-300',
      product_code: 'PC-1',
      title: '稀有皮肤账号',
      message: '关联成功',
      detail: '{"status":"出售中","price":"88.00","game":"王者"}',
    })
    row('tr-4', 13, 'session', { event: '巡检有效', message: '' })
    row('tr-5', 14, 'session', { event: '巡检失效', result: 'failure', login_id: 'st-2', message: '登录已失效' })
  })

  it('filters each kind by its own parameters and words', async () => {
    const cases: [string, string, string[]][] = [
      ['task-steps', '', ['tr-2', 'tr-1']],
      ['task-steps', 'taskCode=TK-1', ['tr-1']],
      ['task-steps', 'code=P-200', ['tr-1']],
      ['task-steps', 'code=A-100', ['tr-1']],
      ['task-steps', 'taskType=下架', ['tr-2']],
      ['task-steps', 'event=失败&result=failure', ['tr-2']],
      ['task-steps', 'keyword=上架', ['tr-1']],
      ['inventory-sync', 'code=PC-1', ['tr-3']],
      ['inventory-sync', 'keyword=稀有', ['tr-3']],
      ['inventory-sync', 'event=新关联', ['tr-3']],
      ['store-sessions', '', ['tr-5', 'tr-4']],
      ['store-sessions', 'storeId=st-2', ['tr-5']],
      ['store-sessions', 'event=巡检有效&platform=pangxie', ['tr-4']],
      ['store-sessions', `tenantId=${tenantId}&from=${encodeURIComponent(at(14))}`, ['tr-5']],
    ]
    for (const [kind, query, ids] of cases) {
      const res = await op.get(`/system-logs/${kind}?${query}`)
      expect(res.status, `${kind} ${query}`).toBe(200)
      expect(
        res.body.items.map((r: any) => r.id),
        `${kind} ${query}`,
      ).toEqual(ids)
      expect(res.body).toMatchObject({ total: ids.length, dropped: 0 })
    }
    const refusals: [string, string, string][] = [
      ['task-steps', 'event=新关联', '事件的取值无效'],
      ['inventory-sync', 'event=执行中', '判断的取值无效'],
      ['inventory-sync', 'taskType=上架', '不支持的筛选条件：taskType'],
      ['store-sessions', 'taskCode=TK-1', '不支持的筛选条件：taskCode'],
      ['store-sessions', 'code=A-100', '不支持的筛选条件：code'],
      ['store-sessions', 'event=Cookie刷新', '事件的取值无效'],
    ]
    for (const [kind, query, message] of refusals) {
      const res = await op.get(`/system-logs/${kind}?${query}`)
      expect([res.status, res.body.message], `${kind} ${query}`).toEqual([400, message])
    }
  })

  it('answers the record with its detail as an object', async () => {
    const steps = (await op.get('/system-logs/task-steps?taskCode=TK-1')).body.items[0]
    expect(steps).toMatchObject({
      taskType: '上架',
      attempt: 2,
      detail: { taskType: '上架', attempt: 2 },
      tenantName: '公司plog',
      storeId: 'st-1',
    })
    expect((await op.get('/system-logs/task-steps?taskCode=TK-2')).body.items[0].detail).toBeUndefined()
    const sync = (await op.get('/system-logs/inventory-sync')).body.items[0]
    expect(sync).toMatchObject({
      productCode: 'PC-1',
      title: '稀有皮肤账号',
      status: '出售中',
      price: '88.00',
      game: '王者',
      event: '新关联',
    })
  })
})
