// The kit's own toasts (copy confirmations, form notices).
export { toast } from 'vue-sonner'
