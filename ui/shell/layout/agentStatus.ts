// What the header's login-machine button shows: name, state text, warning and dot colour.
import type { AgentStatus, PlatformAgentStatus } from '../deps'

export interface AgentView {
  name: string
  state: string
  warning: string
  dot: 'green' | 'red' | 'grey'
}

export function agentView(platform: boolean, status: AgentStatus | PlatformAgentStatus | null, checking: boolean): AgentView {
  const name = platform ? '平台登录机' : '登录机'
  if (!status) return { name, state: checking ? '读取中' : '未知', warning: '', dot: 'grey' }
  const online = Boolean(status.agent?.online)
  const state = status.agent ? (online ? '在线' : '离线') : '未上线'
  let warning = ''
  if (!online) {
    if (platform)
      warning = '平台同步任务排队等待平台登录机上线后执行' + ((status as PlatformAgentStatus).queued ? '，游戏目录同步已排队' : '')
    else if ((status as AgentStatus).required) warning = '平台任务等待登录机上线后执行'
  }
  return { name, state, warning, dot: online ? 'green' : warning ? 'red' : 'grey' }
}

/** Starts the login machine through its address scheme (the desktop window hands it to the system). */
export const AGENT_OPEN_URL = 'orvagent://open'
