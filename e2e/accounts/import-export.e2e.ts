// Import and export on the inventory page in Chromium against a real service: the template is
// downloaded through the page, filled (a workbook written by the spreadsheet library's writer
// tool from the downloaded headers), previewed and committed with a conflict resolved; the export
// dialog's schematic follows the chosen fields and the saved workbook is read back.
import { randomBytes, randomUUID } from 'node:crypto'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, beforeEach, describe, expect, it, onTestFailed } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, dbExec, registerTenant, repoRoot, startService, type Service } from '../support/service'

const shots = join(repoRoot, 'test-results', 'import-export')
const dumpBin = join(repoRoot, 'build', 'bin', 'orv-sheet-dump')
const makeBin = join(repoRoot, 'build', 'bin', 'orv-sheet-make')

type Cell = [number, string, string | number]
type Sheet = { name: string; rows: { line: number; cells: Cell[] }[] }
const dump = (file: string): Sheet[] => JSON.parse(execFileSync(dumpBin, [file], { encoding: 'utf8' })).sheets
const texts = (s: Sheet, line: number) => (s.rows.find((r) => r.line === line)?.cells ?? []).map((c) => c[2])

describe('inventory import and export', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let clerk = { username: '', password: '' }
  const games: any[] = []
  const work = mkdtempSync(join(tmpdir(), 'orv-import-e2e-'))

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true })
    service = await startService()
    chrome = await launchBrowser()
    const operator = new Client(service.origin)
    expect((await operator.login(service.adminUsername, service.adminPassword)).status).toBe(204)
    expect(
      (await operator.postEncrypted('/auth/change-initial-credentials', { username: 'impOps', password: '导入测试-2026' })).status,
    ).toBe(204)
    for (const [name, code] of [
      ['导入页游戏甲', 'IPA'],
      ['导入页游戏乙', 'IPB'],
    ]) {
      const g = await operator.post('/games', { name, code, enabled: true, vendor: '', iconUrl: '', coverUrl: '', fieldSettings: {} })
      expect(g.status, g.text).toBe(200)
      const t = await operator.patch(`/games/${g.body.id}`, { accountTypes: [{ code: 'AND', name: '安卓', enabled: true, sortOrder: 0 }] })
      expect(t.status, t.text).toBe(200)
      games.push(t.body)
    }
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    const clash = await dealer.postEncrypted(
      '/game-accounts',
      {
        gameId: games[0].id,
        accountType: 'AND',
        loginAccount: 'clash-1',
        password: 'pw-clash',
        realNameStatus: '可二次',
        costPrice: '100',
      },
      { 'Idempotency-Key': randomUUID() },
    )
    expect(clash.status, clash.text).toBe(200)
    // An employee who may export but not see purchase prices.
    const roleId = `r${randomBytes(6).toString('hex')}`
    dbExec(
      service,
      `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('${roleId}', '${tenant.tenantId}', 'exporter', '导出员', 1, '${JSON.stringify(['account.view', 'account.export'])}', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
    )
    clerk = { username: `exp${randomBytes(3).toString('hex')}`, password: `Pw-${randomBytes(8).toString('hex')}` }
    const dept = await dealer.post('/departments', { name: '导出部', parentId: '', enabled: true })
    const emp = await dealer.postEncrypted('/employees', {
      name: '导出员',
      enabled: true,
      departmentId: dept.body.id,
      ...clerk,
      roles: [roleId],
    })
    expect(emp.status, emp.text).toBe(200)

    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true })
    page = await context.newPage()
    await signInAs(page, { username: tenant.username, password: tenant.password }, { origin: service.origin })
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
    rmSync(work, { recursive: true, force: true })
  })
  beforeEach((ctx) => {
    onTestFailed(async () => {
      await page?.screenshot({ path: join(shots, `failed-${ctx.task.name.slice(0, 40)}.png`) }).catch(() => {})
    })
  })

  const table = () => page.getByRole('table', { name: '账号数据' })

  it('downloads the template, previews a filled copy and imports it with the conflict overwritten', async () => {
    await page.goto(`${service.origin}/accounts`)
    await table().waitFor()
    await page.getByRole('button', { name: '批量导入', exact: true }).click()
    const dialog = page.getByRole('dialog', { name: '批量导入账号' })
    await dialog.getByText(games[1].name).click() // the first game is chosen already
    const [download] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: '下载模板' }).click()])
    expect(download.suggestedFilename()).toMatch(/^账号导入模板-\d{8}\.xlsx$/)
    const template = join(work, 'template.xlsx')
    await download.saveAs(template)
    const sheets = dump(template)
    expect(sheets.map((s) => s.name)).toEqual(games.flatMap((g) => ['填写', '选项', '说明'].map((k) => `${g.name}-${k}`)))

    // Fill both games' 填写 sheets under their own first two rows; one row clashes, one fails.
    const fill = (s: Sheet, rows: (string | number)[][]) => ({
      name: s.name,
      rows: [texts(s, 1), [...texts(s, 2), '回收价', '区服'], ...rows],
    })
    const head = texts(sheets[0], 2)
    const row = (values: Record<string, string | number>) => [
      ...head.map((h) => values[h as string] ?? ''),
      values['回收价'] ?? '',
      values['区服'] ?? '',
    ]
    const base = { 账号类型: '安卓', 库存状态: '在库', 实名状态: '可二次' }
    const filled = join(work, 'filled.xlsx')
    execFileSync(makeBin, [filled], {
      input: JSON.stringify({
        sheets: [
          fill(sheets[0], [
            row({ ...base, 游戏账号: 'page-new-1', 游戏密码: 'pw-1' }),
            row({ ...base, 游戏账号: 'clash-1', 回收价: '120' }),
            row({ ...base, 游戏账号: 'page-bad', 游戏密码: 'pw-3', 区服: '火星服' }),
          ]),
          fill(sheets[3], [row({ ...base, 游戏账号: 'page-new-2', 游戏密码: 'pw-2' })]),
        ],
      }),
    })
    await dialog.locator('input[data-slot="file-picker-input"]').setInputFiles(filled)
    await dialog.getByText('filled.xlsx · 共 4 行').waitFor()
    const chip = (s: string) => dialog.getByRole('group', { name: '按处理方式筛选' }).getByRole('button', { name: s })
    expect(await chip('新建').textContent()).toContain('2')
    expect(await chip('冲突').textContent()).toContain('1')
    expect(await chip('失败').textContent()).toContain('1')
    await dialog.getByText('系统里没有以下游戏、账号类型或区服，这些行会失败').waitFor()
    await dialog.getByText(`${games[0].name} / 火星服 1 行`).waitFor()
    await dialog.getByText('区服「火星服」不存在').waitFor()
    await page.screenshot({ path: join(shots, 'preview.png') })

    await dialog.getByRole('button', { name: '下一步：处理 1 个冲突' }).click()
    const conflicts = page.getByRole('dialog', { name: '处理导入冲突' })
    expect(await conflicts.getByRole('button', { name: '确认导入 3 行' }).isDisabled()).toBe(true)
    await conflicts.getByRole('button', { name: '用导入值覆盖' }).click()
    await conflicts.getByRole('button', { name: '确认导入 3 行' }).click()
    await page.getByText('导入完成：新建 2，补全 0，覆盖 1，跳过 0，失败 1').first().waitFor()
    await expect.poll(() => table().locator('tr', { hasText: 'page-new-1' }).count(), { timeout: 15_000 }).toBe(1)
    expect(await table().locator('tr', { hasText: 'page-new-2' }).count()).toBe(1)
  })

  it('draws the export schematic from the chosen fields and saves the workbook', async () => {
    await page.goto(`${service.origin}/accounts`)
    await table().waitFor()
    await page.getByRole('button', { name: '导出 Excel' }).click()
    const dialog = page.getByRole('dialog', { name: '导出账号库存' })
    const schematic = dialog.locator('[data-slot="export-schematic"]')
    for (const box of await dialog.getByRole('checkbox').all()) if ((await box.getAttribute('data-state')) === 'checked') await box.click()
    expect(await schematic.getAttribute('aria-label')).toBe('示例工作表，第一行是冻结汇总，明细包含库存编号')
    expect(await schematic.getAttribute('width')).toBe('630')
    const boxes = await dialog.getByRole('checkbox').all()
    for (const box of boxes.slice(0, 11)) await box.click()
    expect(await schematic.getAttribute('width')).toBe('1296')
    expect(await schematic.textContent()).toContain('总回收价')
    const [download] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: '下载 Excel' }).click()])
    expect(download.suggestedFilename()).toMatch(/^账号库存-\d{8}-\d{4}\.xlsx$/)
    const file = join(work, 'export.xlsx')
    await download.saveAs(file)
    const sheets = dump(file)
    expect(sheets.map((s) => s.name)).toEqual(games.map((g) => g.name))
    expect(texts(sheets[0], 1)[0]).toBe('汇总 · 2 条')
    expect(texts(sheets[0], 4)[0]).toBe('库存编号')
    await page.getByText('已导出账号库存').first().waitFor()

    // Without account.cost: no 回收价 box and no 总回收价 in the schematic.
    const other = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    const clerkPage = await other.newPage()
    await signInAs(clerkPage, clerk, { origin: service.origin })
    await clerkPage.goto(`${service.origin}/accounts`)
    await clerkPage.getByRole('table', { name: '账号数据' }).waitFor()
    await clerkPage.getByRole('button', { name: '导出 Excel' }).click()
    const clerkDialog = clerkPage.getByRole('dialog', { name: '导出账号库存' })
    await clerkDialog.getByText('报价', { exact: true }).first().waitFor()
    expect(await clerkDialog.getByText('回收价', { exact: true }).count()).toBe(0)
    expect(await clerkDialog.locator('[data-slot="export-schematic"]').textContent()).not.toContain('总回收价')
    await other.close()
  })
})
