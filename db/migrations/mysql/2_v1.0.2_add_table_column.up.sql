-- Safe over a database that already has the column (one restored from a
-- dump that carried no version table).
ALTER TABLE `videos` ADD COLUMN IF NOT EXISTS `task_id` int COMMENT '任务计划Id';
