import { describe, expect, it } from 'vitest'
import { highlightParts, matchMenuPages, type MenuPage } from './searchMatch'

const pages: MenuPage[] = [
  { path: '/workbench', label: '工作台' },
  { path: '/accounts', label: '账号管理' },
  { path: '/account-entry', label: '录入账号' },
  { path: '/settings/organization', label: '组织架构', group: '系统设置' },
  { path: '/stores', label: '店铺管理' },
  { path: '/accounts-copy', label: '账号' },
]

describe('menu matching', () => {
  it.each([
    ['zh', ['/accounts', '/account-entry', '/settings/organization', '/accounts-copy']], // pinyin initials anywhere in the title
    ['zhgl', ['/accounts']],
    ['zhanghao', ['/accounts', '/account-entry', '/accounts-copy']],
    ['账号', ['/accounts-copy', '/accounts', '/account-entry']], // the equal title first
    ['系统', ['/settings/organization']], // the group counts
    ['管理 店铺', ['/stores']], // every word must occur
    ['  ', []],
    ['xyz', []],
    ['zh!', []],
  ])('%s', (query, paths) => {
    expect(matchMenuPages(pages, query).map((p) => p.path)).toEqual(paths)
  })

  it('lists a page once even when the menu holds it twice', () => {
    expect(matchMenuPages([...pages, pages[1]], '账号管理').map((p) => p.path)).toEqual(['/accounts'])
  })
})

describe('highlighting', () => {
  it.each([
    [
      'A00012 · 王者',
      'a000',
      [
        ['A000', true],
        ['12 · 王者', false],
      ],
    ],
    [
      'A00012 · 王者',
      '12 王',
      [
        ['A000', false],
        ['12', true],
        [' · ', false],
        ['王', true],
        ['者', false],
      ],
    ],
    ['aaa', 'a', [['aaa', true]]],
    ['abc', '', [['abc', false]]],
    ['abc', 'x', [['abc', false]]],
    ['', 'x', []],
  ])('%s / %s', (text, query, parts) => {
    expect(highlightParts(text, query).map((p) => [p.text, p.hit])).toEqual(parts)
  })
})
