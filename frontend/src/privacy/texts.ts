// Texts of the privacy choices in Settings.

export const en = {
  'privacy.section': 'Privacy',
  'privacy.shareUsage': 'Share anonymous usage data',
  'privacy.shareUsage.hint':
    'Sends which features are used, and reports of errors and crashes, to the Corvida team. Passwords, cookies and sign-in details are removed first. Applies as soon as you save.',
};

export const zh: Record<keyof typeof en, string> = {
  'privacy.section': '隐私',
  'privacy.shareUsage': '共享匿名使用数据',
  'privacy.shareUsage.hint': '向 Corvida 团队发送功能使用情况以及错误和崩溃报告。密码、Cookie 和登录信息会先被移除。保存后立即生效。',
};
