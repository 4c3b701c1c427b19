// Once per run: migrates a template that every service of the run starts from, so that a test
// file's start-up does not grow with the number of migrations.
import type { TestProject } from 'vitest/node'
import { createTemplate, dropTemplate } from './harness'

export default async function setup(project: TestProject) {
  const tpl = await createTemplate()
  project.provide('orvTemplate', tpl)
  return () => dropTemplate(tpl)
}
