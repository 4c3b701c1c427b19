// The end-to-end suite starts services through the one test harness (tests/service/harness.ts);
// this module only gives its start-up the built interface by default.
import { startService as startHarnessService, type Service, type StartOptions } from '../../tests/service/harness'

export {
  repoRoot,
  distDir,
  dbExec,
  sqlText,
  sealWithDataKey,
  freePort,
  signIn,
  signInOperator,
  registerTenant,
  Client,
} from '../../tests/service/harness'
export type { Service, StartOptions } from '../../tests/service/harness'

// A service serving dist/ (pass { ui: false } for the API alone).
export function startService(options: StartOptions = {}): Promise<Service> {
  return startHarnessService({ ui: true, ...options })
}
