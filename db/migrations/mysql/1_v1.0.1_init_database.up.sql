CREATE TABLE IF NOT EXISTS `videos` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `uid` varchar(255) NOT NULL,
  `source_url` varchar(255) NOT NULL,
  `index_path` varchar(255) NOT NULL,
  `record_path` varchar(255) DEFAULT NULL,
  `pid` int DEFAULT NULL,
  `state` tinyint NOT NULL DEFAULT 0,
  `archived` tinyint NOT NULL DEFAULT 0,
  `started_at` bigint DEFAULT NULL,
  `ended_at` bigint DEFAULT NULL,
  `created_at` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_videos_uid` (`uid`),
  KEY `idx_videos_source_url` (`source_url`),
  KEY `idx_videos_state` (`state`),
  UNIQUE KEY `idx_videos_hls_path` (`index_path`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
