// Resolving account issues from the inventory in Chromium against a real service: filling a
// missing stock time with the platform's first listing time, merging suspected duplicates, and
// correcting a conflicting value by hand.
import { randomUUID } from 'node:crypto'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, beforeEach, describe, expect, it, onTestFailed } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, dbExec, registerTenant, repoRoot, signInOperator, sqlText, startService, type Service } from '../support/service'

const shots = join(repoRoot, 'test-results', 'trading')

describe('account issues from the inventory', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let tenantId = ''
  let gameId = ''
  let storeId = ''

  const sql = (text: string) => dbExec(service, text).trim()
  async function ok(res: Promise<{ status: number; body: any; text: string }>, status = 200) {
    const r = await res
    expect(r.status, r.text).toBe(status)
    return r.body
  }
  async function account(loginAccount: string, cost = '40') {
    const body = await ok(
      dealer.postEncrypted(
        '/game-accounts',
        { gameId, loginAccount, password: `pw-${loginAccount}`, sellingPrice: '120', costPrice: cost },
        { 'Idempotency-Key': randomUUID() },
      ),
    )
    const detail = await ok(dealer.get(`/game-accounts/${body.id}`))
    return { id: body.id as string, number: detail.account.number as string }
  }

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true })
    service = await startService()
    chrome = await launchBrowser()
    const operator = (await signInOperator(service)).client
    gameId = (
      await ok(
        operator.post('/games', {
          name: '整理测试游戏',
          code: '',
          enabled: true,
          vendor: '',
          iconUrl: '',
          coverUrl: '',
          fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
        }),
      )
    ).id
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    tenantId = tenant.tenantId
    storeId = (
      await ok(
        dealer.postEncrypted('/channel-accounts', { channelCode: 'pangxie', storeName: '整理一店', distribution: { intervalSeconds: 0 } }),
        201,
      )
    ).id
    const context = await chrome.browser.newContext({ viewport: { width: 1600, height: 900 } })
    page = await context.newPage()
    await signInAs(page, { username: tenant.username, password: tenant.password }, { origin: service.origin })
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })
  beforeEach((ctx) => {
    onTestFailed(async () => {
      await page?.screenshot({ path: join(shots, `failed-${ctx.task.name.slice(0, 40)}.png`) }).catch(() => {})
    })
  })

  const accountsTable = () => page.getByRole('table', { name: '账号数据' })
  const rowOf = (number: string) => accountsTable().locator('tr', { hasText: number })
  const issueDialog = () => page.getByTestId('account-issue-dialog')
  async function openIssues(number: string, type: string) {
    await page.goto(`${service.origin}/accounts?tab=manage`)
    await accountsTable().waitFor()
    await rowOf(number).getByRole('button', { name: type, exact: true }).click()
    await issueDialog().waitFor()
    await expect.poll(() => issueDialog().getByRole('tab', { selected: true }).textContent(), { timeout: 15_000 }).toBe(`${type} 1`)
  }
  async function closedWithAllDone() {
    await page.getByText('事项已全部处理').first().waitFor()
    await issueDialog().waitFor({ state: 'detached' })
  }

  it('fills a missing stock time with the first listing time from the data-status badge', async () => {
    const a = await account('issue-fill')
    sql(`UPDATE game_accounts SET acquired_at = NULL WHERE id = ${sqlText(a.id)}`)
    sql(
      `INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, store_name, store_id, external_code,
         external_id, state, review_result, listed_at, created_at, updated_at)
       VALUES (${sqlText(randomUUID())}, ${sqlText(tenantId)}, ${sqlText(a.id)}, 'pangxie', '螃蟹', '整理一店', ${sqlText(storeId)},
         'C-900', 'P-900', '上架中', '审核通过', '2026-01-05T08:00:00.000Z', '2026-01-05T08:00:00.000Z', '2026-01-05T08:00:00.000Z')`,
    )
    await service.runJobs()

    await openIssues(a.number, '待补录')
    const row = issueDialog().locator('tr', { hasText: a.number })
    await expect.poll(() => row.textContent()).toContain('缺入库时间')
    await row.getByRole('button', { name: '补录' }).click()
    const fill = page.getByTestId('fill-account-dialog')
    await fill.getByText(`补录 ${a.number}`).waitFor()
    await fill.getByTestId('fill-use-shelved').click()
    await page.screenshot({ path: join(shots, 'issue-fill.png') })
    await fill.getByRole('button', { name: '保存' }).click()
    await page.getByText('已补录 1 个账号').first().waitFor()
    await closedWithAllDone()
    expect(sql(`SELECT acquired_at FROM game_accounts WHERE id = ${sqlText(a.id)}`)).toBe('2026-01-05T08:00:00.000Z')
  })

  it('merges a suspected duplicate into the account chosen as primary', async () => {
    const old = await account('issue-dup', '30')
    sql(`UPDATE game_accounts SET status = '已售出', created_at = '2025-01-01T00:00:00.000Z' WHERE id = ${sqlText(old.id)}`)
    const fresh = await account('issue-dup', '55')
    await service.runJobs()

    await openIssues(fresh.number, '疑似重复')
    const row = issueDialog().locator('tr', { hasText: fresh.number })
    await expect.poll(() => row.textContent()).toContain(`${old.number}（已售出）`)
    await row.getByRole('button', { name: '对比处理' }).click()
    const merge = page.getByTestId('merge-issue-dialog')
    await merge.getByText('对比疑似重复账号').waitFor()
    await merge.getByRole('radio', { name: `${fresh.number} 为主账号` }).check()
    // The cost differs: the primary's value survives unless another is chosen.
    await merge.getByRole('radio', { name: `保留 ${old.number} 的回收价` }).check()
    await page.screenshot({ path: join(shots, 'issue-merge.png') })
    await merge.getByRole('button', { name: '合并' }).click()
    await page.getByRole('alertdialog').getByRole('button', { name: '合并' }).click()
    await page.getByText(`已合并到 ${fresh.number}`).first().waitFor()
    await closedWithAllDone()
    expect(sql(`SELECT account_status, merged_into FROM game_accounts WHERE id = ${sqlText(old.id)}`)).toBe(`作废号|${fresh.id}`)
    expect(sql(`SELECT cost_cents FROM game_accounts WHERE id = ${sqlText(fresh.id)}`)).toBe('3000')
  })

  it('corrects a conflicting value by hand from the diff list', async () => {
    const a = await account('issue-conflict')
    sql(
      `INSERT INTO account_issues (id, tenant_id, type, status, account_id, field, field_label, local_value, source_value, channel,
         channel_name, store_name, external_code, origin, dedup_key, created_at, updated_at)
       VALUES ('conflict-1', ${sqlText(tenantId)}, '信息冲突', 'open', ${sqlText(a.id)}, 'uid', 'UID', '', 'U-1', 'pangxie', '螃蟹',
         '整理一店', 'C-901', 'sync', 'conflict-1', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
    )
    sql(`UPDATE game_accounts SET organize_types = '["信息冲突"]' WHERE id = ${sqlText(a.id)}`)

    await openIssues(a.number, '信息冲突')
    const group = issueDialog().getByTestId('issue-group')
    await expect.poll(() => group.textContent()).toContain('整理测试游戏 · 整理一店 · C-901')
    expect(await group.getByRole('button', { name: '采纳螃蟹' }).count()).toBe(1)
    await group.getByRole('button', { name: '手动修正' }).click()
    const correct = page.getByTestId('correct-conflict-dialog')
    await correct.getByRole('button', { name: '保存' }).click()
    await correct.getByText('请填写修正后的值').waitFor()
    await correct.getByPlaceholder('正确的UID').fill('U-7')
    await correct.getByRole('button', { name: '保存' }).click()
    await page.getByText('已手动修正').first().waitFor()
    await closedWithAllDone()
    expect(sql(`SELECT uid FROM game_accounts WHERE id = ${sqlText(a.id)}`)).toBe('U-7')
  })
})
