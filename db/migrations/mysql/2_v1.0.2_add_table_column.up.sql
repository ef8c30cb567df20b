ALTER TABLE `videos` ADD COLUMN `task_id` int COMMENT '任务计划Id';
