import { describe, expect, it } from 'vitest'
import { agentView } from './agentStatus'

const agent = (online: boolean) => ({ online, deviceName: '前台电脑', userName: '张三', version: '1.0', checkedInAt: '', lastSeenAt: '' })

describe('agentView', () => {
  it('reads the state, the warning and the dot', () => {
    expect(agentView(false, null, true)).toEqual({ name: '登录机', state: '读取中', warning: '', dot: 'grey' })
    expect(agentView(false, null, false).state).toBe('未知')
    expect(agentView(false, { agent: agent(true), required: true }, false)).toEqual({
      name: '登录机',
      state: '在线',
      warning: '',
      dot: 'green',
    })
    expect(agentView(false, { agent: agent(false), required: true }, false)).toEqual({
      name: '登录机',
      state: '离线',
      warning: '平台任务等待登录机上线后执行',
      dot: 'red',
    })
    expect(agentView(false, { agent: null, required: false }, false)).toEqual({ name: '登录机', state: '未上线', warning: '', dot: 'grey' })
    expect(agentView(true, { agent: null, queued: true }, false).warning).toBe(
      '平台同步任务排队等待平台登录机上线后执行，游戏目录同步已排队',
    )
    expect(agentView(true, { agent: agent(false), queued: false }, false)).toMatchObject({
      name: '平台登录机',
      warning: '平台同步任务排队等待平台登录机上线后执行',
    })
  })
})
