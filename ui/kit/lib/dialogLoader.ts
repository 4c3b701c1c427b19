// Script-opened confirmations for code that should not carry the dialog's components until
// the first confirmation (the entry module): the dialog loads on first use.
export { setDialogAppContext } from './appContext'

export function loadDialog() {
  return import('./dialog').then((module) => module.dialog)
}
